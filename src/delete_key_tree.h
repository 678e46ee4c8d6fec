#ifndef REMOVE_VENDOR_KEY_DELETE_KEY_TREE_H_
#define REMOVE_VENDOR_KEY_DELETE_KEY_TREE_H_

#include "registry_api.h"

// Deletes the key `name` below `parent` together with every sub-key beneath
// it at any depth, deepest first, so that the named key goes last. Values go
// with the keys that hold them. `name` may be a relative path: the key it
// names is removed, the keys along the way are not.
//
// Returns ERROR_SUCCESS when the key and its whole sub-tree are gone.
// Returns ERROR_BADKEY when `name` is null or empty; nothing is touched, so
// an empty name can never delete `parent` itself.
// Otherwise returns, unchanged, the first error that a registry function
// gave anywhere in the walk, which stops there: no later sibling is tried.
// Keys deleted before the failure stay deleted; the key where it happened,
// its remaining sub-keys and all of its ancestors stay.
// Returns ERROR_STACK_OVERFLOW, and opens nothing more, when the walk is
// about to open a key more than 512 levels below the named one: no registry
// tree Windows holds is that deep. Keys deleted before stay deleted; the
// rest stays, as after any other failure.
//
// Registry symbolic links are never followed: every key, the named one
// included, is opened as itself (REG_OPTION_OPEN_LINK), and a link has no
// sub-keys, so the walk never enters the key a link points to. The delete of
// a link by its name does act on the key it points to, as the registry's
// delete always does: a target with sub-keys refuses it (ERROR_ACCESS_DENIED
// on Windows), which stops the walk like any refusal; a target without
// sub-keys is deleted, and the link, which then leads nowhere, stops the walk
// when it comes to it again (ERROR_FILE_NOT_FOUND). So the most the walk can
// remove outside the named key's own tree is one key that has no sub-keys
// and that a link inside the tree points to.
//
// `parent` is never closed. Each level holds one key handle, closed on every
// path out of it, and a 256-byte name buffer on the stack; nothing is
// allocated. A sub-key whose ANSI name does not fit that buffer stops the
// walk with the enumeration's ERROR_MORE_DATA.
LONG DeleteKeyTree(HKEY parent, const char* name);

#endif  // REMOVE_VENDOR_KEY_DELETE_KEY_TREE_H_
