// An in-memory registry for tests: the Reg* functions of
// registry_functions.h act on the MemRegistry that is alive at the time.
//
// It behaves as the Windows registry does wherever the tool could notice:
// names are compared without regard to ASCII letter case, sub-keys are
// enumerated sorted as Windows sorts them (by their names in upper case, so
// "B_" comes after "Ba"; Wine folds to lower case and puts it before), open
// and delete take a backslash path, an absent key fails with
// ERROR_FILE_NOT_FOUND, enumeration past the last sub-key gives
// ERROR_NO_MORE_ITEMS, a name that does not fit the caller's buffer gives
// ERROR_MORE_DATA, a key that still has sub-keys cannot be deleted
// (ERROR_ACCESS_DENIED), and a handle that is not open is refused with
// ERROR_INVALID_HANDLE. A handle to a key that has since been deleted stays
// open, and enumerating it gives ERROR_KEY_DELETED.
//
// A key can be a symbolic link to another key, or to none. A link has no
// sub-keys of its own. Open and delete follow links to the key they point
// to, wherever they are on the path, except that an open with
// REG_OPTION_OPEN_LINK opens a link at the end of the path itself. So a
// delete by name through a link deletes its target, if that has no
// sub-keys. That is enough to build the links that users' registries may
// hold: cycles, and links out of a tree, to anywhere.
//
// Tests set up keys, make chosen operations fail, and read back the keys left
// and the trace of every call.

#ifndef REMOVE_VENDOR_KEY_MEMREG_MEM_REGISTRY_H_
#define REMOVE_VENDOR_KEY_MEMREG_MEM_REGISTRY_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "registry_functions.h"

namespace memreg {

// `name` as the registry compares and sorts key names: ASCII letters in upper
// case, every other byte as it is. Windows sorts in upper case, so "_" comes
// after the letters. (Windows folds letters beyond ASCII too; no test relies
// on that.)
std::string Fold(const std::string& name);

// One call that reached the registry, with the arguments it was given.
struct Call {
  enum Op { kOpen, kEnum, kDelete, kClose };

  Op op = kOpen;
  HKEY handle =
      nullptr;       // open, delete: the parent; enum, close: the key itself
  std::string name;  // open, delete: the sub-key name or path as given
  // The full path of the key the call addresses, below HKEY_CURRENT_USER
  // ("Software\A"); "<invalid>" when the handle was not open.
  std::string path;
  DWORD options = 0;        // open
  REGSAM access = 0;        // open
  DWORD index = 0;          // enum
  DWORD length_in = 0;      // enum: *lpcchName on entry
  bool extras_null = true;  // enum: reserved, class, class length and time
  std::string name_out;     // enum: the name returned
  HKEY opened = nullptr;    // open: the handle returned
  LONG result = 0;

  // "open Software\A = 0", "enum Software\A [0] = 259", "delete ...",
  // "close ...": the addressed key and the outcome, for comparing call order.
  std::string Summary() const;
};

class MemRegistry {
 public:
  // Makes this registry the one the Reg* functions act on, until it is
  // destroyed. One at a time.
  MemRegistry();
  ~MemRegistry();
  MemRegistry(const MemRegistry&) = delete;
  MemRegistry& operator=(const MemRegistry&) = delete;

  // Creates the key at `path` below HKEY_CURRENT_USER, with every missing
  // ancestor. Names may be of any length, so a test can stand in for names
  // that only fit the 256-byte buffer in Unicode.
  void CreateKey(const std::string& path);
  // Creates the key at `path` as a symbolic link to the key at `target`
  // (both below HKEY_CURRENT_USER), which need not exist yet.
  void CreateLink(const std::string& path, const std::string& target);
  // Sets a value on the key at `path`, creating the key if needed.
  void SetValue(const std::string& path, const std::string& value_name,
                const std::string& data);
  bool KeyExists(const std::string& path) const;
  // The path of every key below HKEY_CURRENT_USER, parents before children,
  // siblings in enumeration order.
  std::vector<std::string> Keys() const;
  // Number of values on the key at `path`; -1 when there is no such key.
  int ValueCount(const std::string& path) const;

  // What a key holds, links taken as keys of their own.
  struct KeyState {
    std::map<std::string, std::string> values;  // by case-folded name
    bool is_link = false;
    std::string link_target;  // a link's target, below HKEY_CURRENT_USER
    bool operator==(const KeyState& other) const {
      return values == other.values && is_link == other.is_link &&
             link_target == other.link_target;
    }
  };
  // Every key below HKEY_CURRENT_USER by path, links not followed.
  std::map<std::string, KeyState> State() const;
  // The path of the key that `path` leads to, following links; "" for the
  // root; false when it leads nowhere.
  bool Resolved(const std::string& path, std::string* resolved) const;

  // Make the open, enumeration or delete of the key at `path` fail with
  // `code`. Open and delete fail when the key is their target; enumeration
  // fails on any handle to the key.
  void FailOpen(const std::string& path, LONG code);
  void FailEnum(const std::string& path, LONG code);
  void FailDelete(const std::string& path, LONG code);

  // Handles opened and not yet closed.
  int OpenHandleCount() const { return static_cast<int>(handles_.size()); }

  // Every call, in order. Tests may clear it.
  std::vector<Call> calls;
  // Calls made with a handle that was not open (closing one twice, say).
  int invalid_handle_calls = 0;
  // When false, calls are not recorded, nor their paths worked out (for
  // benchmarks).
  bool trace = true;
  // A walk that stops making progress would otherwise call for ever: the
  // call after this many throws std::runtime_error, naming it, so that the
  // test fails at once. 0: no limit.
  long max_calls = 100000;

  // What the Reg* functions call. Not for tests.
  static MemRegistry* Current();
  LONG Open(HKEY parent, const char* name, DWORD options, REGSAM access,
            HKEY* result);
  LONG Enum(HKEY key, DWORD index, char* name, DWORD* length, DWORD* reserved,
            char* class_name, DWORD* class_length, FILETIME* time);
  LONG Delete(HKEY parent, const char* name);
  LONG Close(HKEY key);

 private:
  struct Node {
    std::string name;
    std::string path;
    Node* parent = nullptr;  // null at the root and once deleted
    bool deleted = false;
    bool is_link = false;
    std::string link_target;  // path below HKEY_CURRENT_USER
    std::map<std::string, std::shared_ptr<Node>> children;  // by folded name
    std::map<std::string, std::string> values;
  };
  struct Handle {
    std::shared_ptr<Node> node;
    REGSAM access;
  };

  // Finds the key `name` below the handle `parent` for an open or delete,
  // and notes its path on `call`.
  LONG ResolveBelow(HKEY parent, const char* name, Call* call,
                    std::shared_ptr<Node>* found, bool open_link = false);
  // The code injected for `node` by FailOpen and its kin, or ERROR_SUCCESS.
  LONG InjectedFailure(const std::map<std::string, LONG>& failures,
                       const Node& node) const;
  std::shared_ptr<Node> Lookup(HKEY key) const;
  LONG Resolve(const std::shared_ptr<Node>& from, const char* name,
               std::shared_ptr<Node>* found, bool open_link,
               int links_followed = 0) const;
  std::shared_ptr<Node> Find(const std::string& path) const;
  Node* Create(const std::string& path);
  void Record(Call call);

  std::shared_ptr<Node> root_;
  std::map<HKEY, Handle> handles_;
  std::uintptr_t next_handle_ = 0x100;
  long call_count_ = 0;
  std::map<std::string, LONG> open_failures_;  // by folded path
  std::map<std::string, LONG> enum_failures_;
  std::map<std::string, LONG> delete_failures_;
};

}  // namespace memreg

#endif  // REMOVE_VENDOR_KEY_MEMREG_MEM_REGISTRY_H_
