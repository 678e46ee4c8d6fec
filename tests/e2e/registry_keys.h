// Building and removing the keys the end-to-end tests work on, always in
// the registry's 64-bit view, and the text conversions they need.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_REGISTRY_KEYS_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_REGISTRY_KEYS_H_

#include <windows.h>

#include <string>

namespace e2e {

// Every key the driver opens or creates is in the 64-bit view: under WoW64
// it builds and checks what a 64-bit program sees; on 32-bit Windows that
// view is the only one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// `text` from the ANSI code page to UTF-16.
std::wstring Widen(const std::string& text);

// Creates (or opens) `name` below `parent` with all access; the caller
// closes it. A failure is reported to the running test.
HKEY CreateKey(HKEY parent, const std::wstring& name, DWORD options = 0);
HKEY CreateKey(HKEY parent, const std::string& name);

// Sets value `name` of `key` to `data` of `type`, reporting a failure.
void SetValue(HKEY key, const char* name, DWORD type, const std::string& data);

// Creates the key at `path` below `root`, one level at a time (the ANSI
// functions take paths up to MAX_PATH only), and returns it open; `options`
// apply to the last level only.
HKEY OpenNewKey(HKEY root, const std::wstring& path, DWORD options = 0);

// Creates the key at `path` below HKEY_CURRENT_USER with one string value.
void AddKey(const std::wstring& path);
void AddKey(const std::string& path);

// Creates `path` as a registry symbolic link to `target`, both below
// HKEY_CURRENT_USER; an empty `target` is the root of the user's hive. The
// target need not exist.
void AddLink(const std::string& path, const std::string& target);

// Deletes `name` below `parent` with its whole sub-tree, taking links as
// keys of their own, so that a cycle or a link out of the tree is harmless.
// Does nothing if `name` is not there. Returns whether it was there.
bool DeleteTestTree(HKEY parent, const std::wstring& name);

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_REGISTRY_KEYS_H_
