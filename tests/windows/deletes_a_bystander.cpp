// A broken remove-vendor-key.exe, for the tests of the Windows job's
// rehearsal and of the end-to-end suite under registry noise: it removes
// the vendor key as the real one does, and then one key outside it, with
// its sub-tree: the look-alike TEST_LONGER_LOOKALIKE, or the key
// RVK_BROKEN_DELETES names (below HKEY_CURRENT_USER). The end-to-end
// suite must fail on it, with other processes writing to the registry all
// the while.

#include <cstdlib>

#include "delete_key_tree.h"
#include "vendor_key.h"

int main() {
  DeleteKeyTree(HKEY_CURRENT_USER, kVendor);
  const char* other = std::getenv("RVK_BROKEN_DELETES");
  DeleteKeyTree(HKEY_CURRENT_USER, other ? other : TEST_LONGER_LOOKALIKE);
  return 0;
}
