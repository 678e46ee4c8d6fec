// Checks files against a SHA256SUMS file, as `sha256sum -c` does, through
// Windows' own hashing (CNG), so that the same check runs on Windows and
// under Wine, where neither certutil nor PowerShell can hash a file.
//
//   check_sums SHA256SUMS [NAME...]
//
// Each line of SHA256SUMS is a SHA-256 in hex, a space, a space or '*', and
// a file's path relative to SHA256SUMS's folder ('/' or '\' between
// folders). With NAMEs, only those lines are checked, and each NAME must
// have one; without, every line is. Prints "NAME: OK" or "NAME: FAILED" per
// line, and exits 0 only when there was at least one line to check and all
// of them matched.

#include <windows.h>

#include <bcrypt.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The SHA-256 of the file at `path` in lower-case hex; empty if it cannot
// be read.
std::string Sha256Of(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM,
                                        /*pszImplementation=*/nullptr,
                                        /*dwFlags=*/0) == 0 &&
            BCryptCreateHash(algorithm, &hash, /*pbHashObject=*/nullptr,
                             /*cbHashObject=*/0, /*pbSecret=*/nullptr,
                             /*cbSecret=*/0, /*dwFlags=*/0) == 0;
  std::vector<unsigned char> buffer(1 << 16);
  DWORD got = 0;
  while (ok) {
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                  /*lpOverlapped=*/nullptr)) {
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      ok = BCryptHashData(hash, buffer.data(), got, /*dwFlags=*/0) == 0;
    }
  }
  ok = ok && BCryptFinishHash(hash, digest, sizeof(digest), /*dwFlags=*/0) == 0;
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, /*dwFlags=*/0);
  CloseHandle(file);
  if (!ok) return "";
  std::string hex;
  for (unsigned char byte : digest) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", byte);
    hex += two;
  }
  return hex;
}

bool Wanted(const std::string& name, int count, char** names) {
  if (count == 0) return true;
  for (int i = 0; i < count; ++i) {
    if (name == names[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_sums SHA256SUMS [NAME...]\n");
    return 2;
  }
  const std::string sums = argv[1];
  const std::string folder = sums.substr(0, sums.find_last_of("\\/") + 1);
  std::ifstream file(sums, std::ios::binary);
  if (!file) {
    std::printf("%s: cannot be read\n", sums.c_str());
    return 1;
  }
  int checked = 0;
  int failed = 0;
  std::vector<bool> found(argc, false);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() < 67 || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*')) {
      std::printf("%s: not a checksum line: %s\n", sums.c_str(), line.c_str());
      ++failed;
      continue;
    }
    std::string expected = line.substr(0, 64);
    for (char& c : expected)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = line.substr(66);
    if (!Wanted(name, argc - 2, argv + 2)) continue;
    for (int i = 2; i < argc; ++i) found[i] = found[i] || name == argv[i];
    std::string path = folder + name;
    for (char& c : path) c = c == '/' ? '\\' : c;
    const bool ok = Sha256Of(path) == expected;
    std::printf("%s: %s\n", name.c_str(), ok ? "OK" : "FAILED");
    ++checked;
    failed += ok ? 0 : 1;
  }
  for (int i = 2; i < argc; ++i) {
    if (!found[i]) {
      std::printf("%s: not listed in %s\n", argv[i], sums.c_str());
      ++failed;
    }
  }
  if (checked == 0) {
    std::printf("%s: nothing to check\n", sums.c_str());
    return 1;
  }
  return failed == 0 ? 0 : 1;
}
