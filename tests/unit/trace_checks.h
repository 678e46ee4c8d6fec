// Checks on the trace of one walk that must hold whatever its outcome.

#ifndef REMOVE_VENDOR_KEY_TESTS_TRACE_CHECKS_H_
#define REMOVE_VENDOR_KEY_TESTS_TRACE_CHECKS_H_

#include <string>
#include <vector>

#include "mem_registry.h"

// Every open asks for exactly DELETE | KEY_ENUMERATE_SUB_KEYS and opens a
// link as itself (REG_OPTION_OPEN_LINK); every enumeration asks for index 0
// with a 256-character buffer and no class, time or reserved argument; every
// key is deleted through the handle its parent level opened, while its own
// handle is still open; every handle opened is closed exactly once and the
// predefined root never; no call is made with a handle that is not open.
void ExpectWellFormedWalk(const memreg::MemRegistry& registry);

// The trace as "open Software\A = 0"-style lines.
std::vector<std::string> Summaries(const memreg::MemRegistry& registry);

#endif  // REMOVE_VENDOR_KEY_TESTS_TRACE_CHECKS_H_
