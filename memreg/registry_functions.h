// The part of the Windows registry interface that the tool uses, declared for
// hosts without Windows. Types keep their Windows widths (LONG and DWORD are
// 32 bits everywhere), so code that compiles here compiles there.
// mem_registry.cpp defines the functions over an in-memory registry.

#ifndef REMOVE_VENDOR_KEY_MEMREG_REGISTRY_FUNCTIONS_H_
#define REMOVE_VENDOR_KEY_MEMREG_REGISTRY_FUNCTIONS_H_

#include <cstdint>

typedef std::int32_t LONG;
typedef std::uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef DWORD REGSAM;
typedef char* LPSTR;
typedef const char* LPCSTR;

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;

#define HKEY_CURRENT_USER \
  (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_READY 21
#define ERROR_SHARING_VIOLATION 32
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BAD_PATHNAME 161
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_STACK_OVERFLOW 1001
#define ERROR_BADKEY 1010
#define ERROR_KEY_DELETED 1018
#define ERROR_NO_SYSTEM_RESOURCES 1450

#define REG_OPTION_OPEN_LINK 0x00000008u

#define DELETE 0x00010000u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u

// C linkage, as on Windows.
extern "C" {
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                   REGSAM samDesired, PHKEY phkResult);
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                   LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                   PFILETIME lpftLastWriteTime);
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG RegCloseKey(HKEY hKey);
int lstrlenA(LPCSTR lpString);
}

#endif  // REMOVE_VENDOR_KEY_MEMREG_REGISTRY_FUNCTIONS_H_
