#include "security.h"

#include <gtest/gtest.h>
#include <sddl.h>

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

void SavedSecurity::Set(const std::string& path, const char* sddl) {
  HKEY key;
  ASSERT_EQ(
      ERROR_SUCCESS,
      RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(),
                    /*ulOptions=*/0, READ_CONTROL | WRITE_DAC | kView, &key))
      << path;
  DWORD size = 0;
  RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<char> saved(size);
  ASSERT_EQ(ERROR_SUCCESS, RegGetKeySecurity(key, DACL_SECURITY_INFORMATION,
                                             saved.data(), &size));
  saved_.emplace_back(path, std::move(saved));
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

void SavedSecurity::Restore() {
  for (auto& saved : saved_) {
    HKEY key;
    LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, saved.first.c_str(),
                                /*ulOptions=*/0, WRITE_DAC | kView, &key);
    if (result == ERROR_FILE_NOT_FOUND) continue;
    ASSERT_EQ(ERROR_SUCCESS, result) << saved.first;
    EXPECT_EQ(ERROR_SUCCESS, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION,
                                               saved.second.data()));
    RegCloseKey(key);
  }
  saved_.clear();
}

}  // namespace e2e
