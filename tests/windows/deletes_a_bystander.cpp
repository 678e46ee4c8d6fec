// A broken remove-vendor-key.exe, for the test of the Windows job's
// rehearsal: it removes the vendor key as the real one does, and then one
// bystander key beside it. The end-to-end suite must fail on it, with other
// processes writing to the registry all the while.

#include "delete_key_tree.h"
#include "vendor_key.h"

int main() {
  DeleteKeyTree(HKEY_CURRENT_USER, kVendor);
  RegDeleteKeyA(HKEY_CURRENT_USER, TEST_VENDOR_KEY "2");
  return 0;
}
