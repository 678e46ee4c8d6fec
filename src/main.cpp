// remove-vendor-key: deletes the current user's registry key of the vendor
// (vendor.h) with its whole sub-tree. It takes no input, prints nothing and
// always exits 0.

#include "delete_key_tree.h"
#include "vendor.h"

namespace {

// Relative to HKEY_CURRENT_USER. Only the last key of the path is removed;
// "Software" stays.
const char VendorKeyPath[] = VENDOR_KEY_PATH;

}  // namespace

#ifdef __MINGW32__
// Arguments are ignored. Some MinGW-w64 runtimes are built to expand
// wildcards in them, which would read the current directory: never do that.
extern "C" {
int _dowildcard = 0;
}
#endif

int main(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  // The outcome is not reported: an absent key, a refused one and a tree
  // removed in part all end the same way, silently with exit code 0.
  DeleteKeyTree(HKEY_CURRENT_USER, VendorKeyPath);
  return 0;
}
