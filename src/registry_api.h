// The registry functions the tool calls, under their Windows names. The
// choice is made at link time: on Windows they are the system's own, from
// ADVAPI32 and KERNEL32; elsewhere the in-memory registry in memreg/ provides
// them with the same signatures and results, so the walk can be tested on
// any host.

#ifndef REMOVE_VENDOR_KEY_REGISTRY_API_H_
#define REMOVE_VENDOR_KEY_REGISTRY_API_H_

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "registry_functions.h"
#endif

#endif  // REMOVE_VENDOR_KEY_REGISTRY_API_H_
