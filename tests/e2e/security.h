// The security of registry keys: narrowing it for a test, and putting it
// back.

#ifndef RVK_TESTS_E2E_SECURITY_H_
#define RVK_TESTS_E2E_SECURITY_H_

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The SID of the user this program runs as, in its string form.
std::wstring UserSid();

// Keys below HKEY_CURRENT_USER whose security a test changed, with what
// they had before.
class SavedSecurity {
 public:
  // Gives the key at `path` the discretionary access list of `sddl`, having
  // saved the one it had.
  void Set(const std::string& path, const char* sddl);

  // Denies everyone both rights the program opens keys with.
  void Refuse(const std::string& path);

  // Puts back the security of every saved key that is still there, and
  // forgets them.
  void Restore();

 private:
  std::vector<std::pair<std::string, std::vector<char>>> saved_;
};

}  // namespace e2e

#endif  // RVK_TESTS_E2E_SECURITY_H_
