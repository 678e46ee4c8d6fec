#include "security.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>
#include <utility>
#include <vector>

#include "registry_keys.h"

namespace e2e {

std::wstring UserSid() {
  HANDLE token;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buffer[256];
  DWORD size = sizeof(buffer);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, size, &size));
  CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(
      reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  std::wstring sid = text ? text : L"";
  LocalFree(text);
  return sid;
}

namespace {

// The file the saved security is kept in: one line per key, its security
// descriptor in hex, a tab, and its path.
std::string SavedFile() {
  char folder[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof(folder), folder);
  return std::string(folder, length) + "rvk-e2e-saved-security.txt";
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

std::vector<char> FromHex(const std::string& hex) {
  std::vector<char> bytes;
  for (std::string::size_type i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The security descriptor, with its discretionary access list only, of the
// open `key`; empty if it cannot be read.
std::string DaclOfKey(HKEY key) {
  DWORD size = 0;
  RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
  std::string dacl(size, '\0');
  if (size == 0 || RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, &dacl[0],
                                     &size) != ERROR_SUCCESS) {
    dacl.clear();
  }
  return dacl;
}

}  // namespace

std::string DaclOf(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), /*ulOptions=*/0,
                    READ_CONTROL | kView, &key) != ERROR_SUCCESS) {
    return "";
  }
  std::string dacl = DaclOfKey(key);
  RegCloseKey(key);
  return dacl;
}

void SavedSecurity::Set(const std::string& path, const char* sddl) {
  HKEY key;
  ASSERT_EQ(
      ERROR_SUCCESS,
      RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(),
                    /*ulOptions=*/0, READ_CONTROL | WRITE_DAC | kView, &key))
      << path;
  const std::string saved = DaclOfKey(key);
  ASSERT_NE("", saved) << "cannot read the security of " << path;
  // Saved, and on disk, before anything is narrowed.
  {
    std::ofstream file(SavedFile(), std::ios::app | std::ios::binary);
    file << ToHex(saved) << '\t' << path << '\n';
    file.flush();
    ASSERT_TRUE(file.good()) << "cannot write " << SavedFile();
  }
  PSECURITY_DESCRIPTOR security;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      sddl, SDDL_REVISION_1, &security, nullptr));
  EXPECT_EQ(ERROR_SUCCESS,
            RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, security));
  LocalFree(security);
  RegCloseKey(key);
}

void SavedSecurity::Refuse(const std::string& path) {
  Set(path, "D:(D;;0x00010008;;;WD)(A;;KA;;;WD)");
}

std::vector<std::string> SavedSecurity::Restore() {
  std::vector<std::string> restored;
  std::vector<std::pair<std::string, std::vector<char>>> saved;
  {
    std::ifstream file(SavedFile(), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
      const std::string::size_type tab = line.find('\t');
      if (tab == std::string::npos) continue;
      saved.emplace_back(line.substr(tab + 1), FromHex(line.substr(0, tab)));
    }
  }
  // The last saved first: a key saved twice gets what it had at first.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    HKEY key;
    LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, it->first.c_str(),
                                /*ulOptions=*/0, WRITE_DAC | kView, &key);
    if (result == ERROR_FILE_NOT_FOUND) continue;
    EXPECT_EQ(ERROR_SUCCESS, result) << it->first;
    if (result != ERROR_SUCCESS) return restored;
    EXPECT_EQ(ERROR_SUCCESS, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION,
                                               it->second.data()));
    RegCloseKey(key);
    restored.push_back(it->first);
  }
  DeleteFileA(SavedFile().c_str());
  return restored;
}

}  // namespace e2e
