/*
 * An in-memory registry: a tree of shared Node objects whose root stands for HKEY_CURRENT_USER,
 * driven by the Reg* functions at the end, which forward to whichever MemRegistry the constructor
 * made current. Open, Enum, Delete and Close each build a Call, find keys through Lookup (handles)
 * and Resolve (names, following links), apply any failure injected for the resolved key's folded
 * path, then hand the Call to Record, which enforces max_calls and keeps the trace. A handle holds
 * a shared_ptr to its node, so a deleted node stays reachable through handles opened on it.
 * Children and failure maps are keyed by Fold'ed names, which makes lookups case-blind and fixes
 * the enumeration order.
 */
#include "mem_registry.h"

#include <cassert>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace memreg {

namespace {

// Set by the constructor and cleared by the destructor; every Reg* function below dereferences it.
MemRegistry* current = nullptr;

const char kInvalid[] = "<invalid>";

// Links that lead to links are followed this many times at most, as the
// registry gives up on a chain of links that points back into itself.
constexpr int kMaxLinksFollowed = 16;
// What Resolve returns once one path has followed more than kMaxLinksFollowed links.
constexpr LONG kCantResolveFilename = 1921;

// Keeps empty pieces: "A\\\\B" gives {"A", "", "B"} and "A\\" gives {"A", ""}, which Resolve
// refuses with ERROR_BAD_PATHNAME and Create asserts against. Traced for "A\\B": the first find
// stops at 1 and pushes "A"; the second finds nothing and substr clamps to "B".
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = path.find('\\', start);
    parts.push_back(path.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A null name is recorded as "", so Join and Summary treat absent and empty names alike.
Call NewCall(Call::Op op, HKEY handle, const char* name = nullptr) {
  Call call;
  call.op = op;
  call.handle = handle;
  call.name = name ? name : "";
  return call;
}

// The root's path is empty, so a top-level key's path is its bare name: Join("", "Software") is
// "Software".
std::string Join(const std::string& parent, const std::string& name) {
  if (parent.empty()) return name;
  if (name.empty()) return parent;
  return parent + "\\" + name;
}

}  // namespace

std::string Fold(const std::string& name) {
  std::string folded = name;
  // Bytes compared as characters, never passed to the C library's toupper,
  // for which a byte >= 0x80 in a plain (signed) char is out of range.
  for (char& c : folded) {
    // So "Ba" folds to "BA" and sorts before "B_", since 'A' (0x41) is below '_' (0x5F).
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

// kOps is indexed by op, so its order must match Call::Op. With trace off, path stays empty except
// for invalid handles, so the summary thrown by Record may name no key.
std::string Call::Summary() const {
  static const char* const kOps[] = {"open", "enum", "delete", "close"};
  std::string text = std::string(kOps[op]) + " " + path;
  if (op == kEnum) text += " [" + std::to_string(index) + "]";
  if (op != kClose) text += " = " + std::to_string(result);
  return text;
}

// The root Node has an empty name and path; the assert allows one live registry at a time.
MemRegistry::MemRegistry() : root_(std::make_shared<Node>()) {
  assert(current == nullptr);
  current = this;
}

MemRegistry::~MemRegistry() { current = nullptr; }

MemRegistry* MemRegistry::Current() { return current; }

void MemRegistry::CreateKey(const std::string& path) { Create(path); }

// Create follows no links, so this marks the node at `path` itself; the target is stored
// unchecked.
void MemRegistry::CreateLink(const std::string& path,
                             const std::string& target) {
  Node* link = Create(path);
  assert(link->children.empty());
  link->is_link = true;
  link->link_target = target;
}

void MemRegistry::SetValue(const std::string& path,
                           const std::string& value_name,
                           const std::string& data) {
  // Values are keyed by folded name, so "Value" and "VALUE" overwrite one entry.
  Create(path)->values[Fold(value_name)] = data;
}

bool MemRegistry::KeyExists(const std::string& path) const {
  return Find(path) != nullptr;
}

// Depth-first, parents first, siblings in folded-name order, the same order Enum's indices use.
std::vector<std::string> MemRegistry::Keys() const {
  std::vector<std::string> keys;
  std::function<void(const Node&)> visit = [&](const Node& node) {
    for (const auto& child : node.children) {
      keys.push_back(child.second->path);
      visit(*child.second);
    }
  };
  visit(*root_);
  return keys;
}

int MemRegistry::ValueCount(const std::string& path) const {
  std::shared_ptr<Node> node = Find(path);
  return node ? static_cast<int>(node->values.size()) : -1;
}

std::map<std::string, MemRegistry::KeyState> MemRegistry::State() const {
  std::map<std::string, KeyState> state;
  std::function<void(const Node&)> visit = [&](const Node& node) {
    for (const auto& child : node.children) {
      const Node& key = *child.second;
      state[key.path] = KeyState{key.values, key.is_link, key.link_target};
      visit(key);
    }
  };
  visit(*root_);
  return state;
}

bool MemRegistry::Resolved(const std::string& path,
                           std::string* resolved) const {
  std::shared_ptr<Node> node = Find(path);
  if (node) *resolved = node->path;
  return node != nullptr;
}

// Keyed by the folded path of the node an operation resolves to, after links; setting a path again
// replaces its code.
void MemRegistry::FailOpen(const std::string& path, LONG code) {
  open_failures_[Fold(path)] = code;
}

void MemRegistry::FailEnum(const std::string& path, LONG code) {
  enum_failures_[Fold(path)] = code;
}

void MemRegistry::FailDelete(const std::string& path, LONG code) {
  delete_failures_[Fold(path)] = code;
}

// Checks run in order: handle and path, then a null result pointer, then injected failure. Handles
// count up by 4 from 0x100 (0x104, 0x108, ...) and are never reused, so opening one key twice
// gives two handles.
LONG MemRegistry::Open(HKEY parent, const char* name, DWORD options,
                       REGSAM access, HKEY* result) {
  Call call = NewCall(Call::kOpen, parent, name);
  call.options = options;
  call.access = access;
  std::shared_ptr<Node> target;
  call.result = ResolveBelow(parent, name, &call, &target,
                             (options & REG_OPTION_OPEN_LINK) != 0);
  if (call.result == ERROR_SUCCESS && !result) {
    call.result = ERROR_INVALID_PARAMETER;
  }
  if (call.result == ERROR_SUCCESS) {
    call.result = InjectedFailure(open_failures_, *target);
  }
  if (call.result == ERROR_SUCCESS) {
    HKEY handle = reinterpret_cast<HKEY>(next_handle_ += 4);
    handles_[handle] = Handle{target, access};
    *result = handle;
    call.opened = handle;
  }
  Record(call);
  return call.result;
}

// Checks run in a fixed order: invalid handle, bad arguments, deleted key, missing
// KEY_ENUMERATE_SUB_KEYS, injected failure, index past the end, short buffer. The root has no
// entry in handles_, so its access is never checked.
LONG MemRegistry::Enum(HKEY key, DWORD index, char* name, DWORD* length,
                       DWORD* reserved, char* class_name, DWORD* class_length,
                       FILETIME* time) {
  Call call = NewCall(Call::kEnum, key);
  call.index = index;
  call.length_in = length ? *length : 0;
  call.extras_null = !reserved && !class_name && !class_length && !time;
  std::shared_ptr<Node> node = Lookup(key);
  auto handle = handles_.find(key);
  const LONG injected =
      node ? InjectedFailure(enum_failures_, *node) : ERROR_SUCCESS;
  if (trace || !node) call.path = node ? node->path : kInvalid;
  if (!node) {
    call.result = ERROR_INVALID_HANDLE;
    ++invalid_handle_calls;
  } else if (!name || !length || reserved) {
    call.result = ERROR_INVALID_PARAMETER;
  } else if (node->deleted) {
    call.result = ERROR_KEY_DELETED;
  } else if (handle != handles_.end() &&
             (handle->second.access & KEY_ENUMERATE_SUB_KEYS) == 0) {
    call.result = ERROR_ACCESS_DENIED;
  } else if (injected != ERROR_SUCCESS) {
    call.result = injected;
  } else if (index >= node->children.size()) {
    call.result = ERROR_NO_MORE_ITEMS;
  } else {
    // std::advance steps through the map one child at a time, so enumerating n sub-keys by index
    // takes O(n²) steps in all.
    auto child = node->children.begin();
    std::advance(child, index);
    const std::string& child_name = child->second->name;
    // *length counts the terminating null on entry and excludes it on return: for "Ab", 3 fits and
    // 2 comes back; 2 gives ERROR_MORE_DATA with the buffer untouched.
    if (child_name.size() + 1 > *length) {
      call.result = ERROR_MORE_DATA;
    } else {
      std::memcpy(name, child_name.c_str(), child_name.size() + 1);
      *length = static_cast<DWORD>(child_name.size());
      if (class_name && class_length && *class_length > 0) *class_name = '\0';
      if (class_length) *class_length = 0;
      if (time) *time = FILETIME{0, 0};
      if (trace) call.name_out = child_name;
      call.result = ERROR_SUCCESS;
    }
  }
  Record(call);
  return call.result;
}

// open_link stays false, so a link at the end of the name is followed and its target is deleted.
LONG MemRegistry::Delete(HKEY parent, const char* name) {
  Call call = NewCall(Call::kDelete, parent, name);
  std::shared_ptr<Node> target;
  call.result = ResolveBelow(parent, name, &call, &target);
  if (call.result == ERROR_SUCCESS) {
    call.result = InjectedFailure(delete_failures_, *target);
  }
  if (call.result == ERROR_SUCCESS) {
    // Only a key without sub-keys, and never the root, is removed. It leaves its parent's map but
    // stays alive through any handle, marked deleted so Enum and Resolve from it give
    // ERROR_KEY_DELETED.
    if (target == root_ || !target->children.empty()) {
      call.result = ERROR_ACCESS_DENIED;
    } else {
      target->parent->children.erase(Fold(target->name));
      target->parent = nullptr;
      target->deleted = true;
    }
  }
  Record(call);
  return call.result;
}

// Closing a handle twice fails the second time and counts in invalid_handle_calls.
LONG MemRegistry::Close(HKEY key) {
  Call call = NewCall(Call::kClose, key);
  std::shared_ptr<Node> node = Lookup(key);
  if (trace || !node) call.path = node ? node->path : kInvalid;
  if (!node) {
    call.result = ERROR_INVALID_HANDLE;
    ++invalid_handle_calls;
  } else {
    handles_.erase(key);  // closing the predefined root is a no-op
    call.result = ERROR_SUCCESS;
  }
  Record(call);
  return call.result;
}

// The traced path joins the parent's path with the name as given, so through a link it shows the
// route taken, not the resolved key.
LONG MemRegistry::ResolveBelow(HKEY parent, const char* name, Call* call,
                               std::shared_ptr<Node>* found, bool open_link) {
  std::shared_ptr<Node> from = Lookup(parent);
  if (!from) {
    call->path = kInvalid;
    ++invalid_handle_calls;
    return ERROR_INVALID_HANDLE;
  }
  if (trace) call->path = Join(from->path, call->name);
  return Resolve(from, name, found, open_link);
}

LONG MemRegistry::InjectedFailure(const std::map<std::string, LONG>& failures,
                                  const Node& node) const {
  // Skips the Fold and copy when nothing is injected, as in the benchmarks.
  if (failures.empty()) return ERROR_SUCCESS;
  auto failure = failures.find(Fold(node.path));
  return failure == failures.end() ? ERROR_SUCCESS : failure->second;
}

// HKEY_CURRENT_USER always resolves to the root without an entry in handles_.
std::shared_ptr<MemRegistry::Node> MemRegistry::Lookup(HKEY key) const {
  if (key == HKEY_CURRENT_USER) return root_;
  auto handle = handles_.find(key);
  return handle == handles_.end() ? nullptr : handle->second.node;
}

// An empty or absent name addresses `from` itself, as on Windows. A link on
// the way is followed to the key it points to; so is a link at the end,
// unless `open_link` asks for the link itself.
LONG MemRegistry::Resolve(const std::shared_ptr<Node>& from, const char* name,
                          std::shared_ptr<Node>* found, bool open_link,
                          int links_followed) const {
  // A name below a handle to a deleted key cannot be resolved.
  if (from->deleted) return ERROR_KEY_DELETED;
  std::shared_ptr<Node> node = from;
  if (name != nullptr && *name != '\0') {
    const std::vector<std::string> parts = Split(name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) return ERROR_BAD_PATHNAME;
      auto child = node->children.find(Fold(parts[i]));
      if (child == node->children.end()) return ERROR_FILE_NOT_FOUND;
      node = child->second;
      // A link is followed by resolving its target from the root, carrying the count down. For
      // links A to B and B to A, each hop adds one until the 17th gives kCantResolveFilename; a
      // missing target gives ERROR_FILE_NOT_FOUND.
      if (node->is_link && !(open_link && i + 1 == parts.size())) {
        if (++links_followed > kMaxLinksFollowed) return kCantResolveFilename;
        std::shared_ptr<Node> target;
        LONG result = Resolve(root_, node->link_target.c_str(), &target,
                              /*open_link=*/false, links_followed);
        if (result != ERROR_SUCCESS) return result;
        node = target;
      }
    }
  }
  *found = node;
  return ERROR_SUCCESS;
}

// The tests' lookup: from the root, following every link, null on any error.
std::shared_ptr<MemRegistry::Node> MemRegistry::Find(
    const std::string& path) const {
  std::shared_ptr<Node> found;
  return Resolve(root_, path.c_str(), &found, /*open_link=*/false) ==
                 ERROR_SUCCESS
             ? found
             : nullptr;
}

// Walks from the root, reusing nodes by folded name and never following links. A new node keeps
// the spelling it was first created with: "software\\x" after "Software" adds x below "Software".
MemRegistry::Node* MemRegistry::Create(const std::string& path) {
  Node* node = root_.get();
  for (const std::string& part : Split(path)) {
    assert(!part.empty());
    std::shared_ptr<Node>& child = node->children[Fold(part)];
    if (!child) {
      child = std::make_shared<Node>();
      child->name = part;
      child->path = Join(node->path, part);
      child->parent = node;
    }
    node = child.get();
  }
  return node;
}

// Counts only while max_calls is positive: with 100000, the 100001st call throws before it is
// recorded. call_count_ is never reset.
void MemRegistry::Record(Call call) {
  if (max_calls > 0 && ++call_count_ > max_calls) {
    throw std::runtime_error(
        "memreg: more than " + std::to_string(max_calls) +
        " registry calls, so the walk is not making progress; the last was: " +
        call.Summary());
  }
  if (trace) calls.push_back(std::move(call));
}

}  // namespace memreg

// The registry functions, acting on the current MemRegistry.

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                   REGSAM samDesired, PHKEY phkResult) {
  // Each forwarder needs a live MemRegistry, since Current() is dereferenced unchecked.
  return memreg::MemRegistry::Current()->Open(hKey, lpSubKey, ulOptions,
                                              samDesired, phkResult);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                   LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                   PFILETIME lpftLastWriteTime) {
  return memreg::MemRegistry::Current()->Enum(hKey, dwIndex, lpName, lpcchName,
                                              lpReserved, lpClass, lpcchClass,
                                              lpftLastWriteTime);
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return memreg::MemRegistry::Current()->Delete(hKey, lpSubKey);
}

LONG RegCloseKey(HKEY hKey) {
  return memreg::MemRegistry::Current()->Close(hKey);
}

int lstrlenA(LPCSTR lpString) {
  // A null string gives 0 rather than reaching strlen.
  return lpString ? static_cast<int>(std::strlen(lpString)) : 0;
}
