#include "delete_key_tree.h"

namespace {

// The rights each level opens its key with: enough to list and delete its
// sub-keys, nothing to read or change values.
constexpr REGSAM kAccess = DELETE | KEY_ENUMERATE_SUB_KEYS;

// A key name is at most 255 characters and the terminator.
constexpr DWORD kNameBufferSize = 256;

// Windows holds no registry tree deeper than 512 levels; a walk that gets
// further below the key it was asked to remove is not in a tree any more.
constexpr int kMaxDepth = 512;

LONG DeleteKeyTreeAt(HKEY parent, const char* name, int depth);

// Deletes every sub-key of the open `key`, which is `depth` levels below the
// key the walk was asked to remove, with its sub-tree. Returns ERROR_SUCCESS
// once `key` has none left, else the first error, unchanged.
LONG DeleteSubKeys(HKEY key, int depth) {
  char sub_key[kNameBufferSize];
  for (;;) {
    // Always index 0: each pass deletes the sub-key it found, which moves
    // the next one up. The length is in and out, so it is reset every time.
    DWORD length = kNameBufferSize;
    LONG result = RegEnumKeyExA(key, /*dwIndex=*/0, sub_key, &length,
                                /*lpReserved=*/nullptr, /*lpClass=*/nullptr,
                                /*lpcchClass=*/nullptr,
                                /*lpftLastWriteTime=*/nullptr);
    if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    result = DeleteKeyTreeAt(key, sub_key, depth + 1);
    if (result != ERROR_SUCCESS) return result;
  }
}

// DeleteKeyTree for a key `depth` levels below the one it was asked to
// remove.
LONG DeleteKeyTreeAt(HKEY parent, const char* name, int depth) {
  // An empty name would address `parent` itself.
  if (name == nullptr || lstrlenA(name) == 0) return ERROR_BADKEY;
  if (depth > kMaxDepth) return ERROR_STACK_OVERFLOW;

  // A link is opened as itself, so the walk never enters where it points.
  HKEY key;
  LONG result =
      RegOpenKeyExA(parent, name, REG_OPTION_OPEN_LINK, kAccess, &key);
  if (result != ERROR_SUCCESS) return result;

  result = DeleteSubKeys(key, depth);
  // The key is deleted through its parent and name, while our handle to it
  // is still open; the handle is closed after, whatever happened.
  if (result == ERROR_SUCCESS) result = RegDeleteKeyA(parent, name);
  RegCloseKey(key);
  return result;
}

}  // namespace

LONG DeleteKeyTree(HKEY parent, const char* name) {
  return DeleteKeyTreeAt(parent, name, /*depth=*/0);
}
