// The security of registry keys: narrowing it for a test, and putting it
// back.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_SECURITY_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_SECURITY_H_

#include <windows.h>

#include <string>
#include <vector>

namespace e2e {

// The SID of the user this program runs as, in its string form.
std::wstring UserSid();

// The security descriptor, with its discretionary access list only, of the
// key at `path` below HKEY_CURRENT_USER; empty if it cannot be read.
std::string DaclOf(const std::string& path);

// Keys below HKEY_CURRENT_USER whose security a test narrowed, with what
// they had before. What they had is written to a file in the user's
// temporary folder before a key is changed, so that a run that was stopped
// part-way (killed, crashed, timed out) leaves it behind, and the next run,
// or `end_to_end_tests --restore-security`, puts it back: a narrowed
// Software key would otherwise break the whole profile.
class SavedSecurity {
 public:
  // Gives the key at `path` the discretionary access list of `sddl`, having
  // saved the one it had.
  static void Set(const std::string& path, const char* sddl);

  // Denies everyone both rights the program opens keys with.
  static void Refuse(const std::string& path);

  // Puts back the security of every saved key that is still there, the
  // last saved first, including what a run that was stopped left behind,
  // and forgets them. Returns the paths of the keys it put back.
  static std::vector<std::string> Restore();
};

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_SECURITY_H_
