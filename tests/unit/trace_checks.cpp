/*
 * Shared checks over the call log a MemRegistry records. ExpectWellFormedWalk replays the log in
 * order, noting for each opened key path its handle and the parent handle it was opened through,
 * and checks each call's arguments and each delete and close against them. Summaries turns the log
 * into one line per call for comparing whole traces.
 */
#include "trace_checks.h"

#include <gtest/gtest.h>

#include <map>

using memreg::Call;

void ExpectWellFormedWalk(const memreg::MemRegistry& registry) {
  // No call used a handle that was not valid, and every opened handle was closed by the end.
  EXPECT_EQ(0, registry.invalid_handle_calls);
  EXPECT_EQ(0, registry.OpenHandleCount());

  std::map<HKEY, int> closes;         // by handle
  std::map<std::string, HKEY> owner;  // open handle by key path
  std::map<std::string, HKEY> parent_handle;
  for (const Call& call : registry.calls) {
    switch (call.op) {
      case Call::kOpen:
        // Each open takes a link as itself rather than its target and asks only for delete and
        // sub-key enumeration rights.
        EXPECT_EQ(REG_OPTION_OPEN_LINK, call.options) << call.Summary();
        EXPECT_EQ(DELETE | KEY_ENUMERATE_SUB_KEYS, call.access)
            << call.Summary();
        if (call.result == ERROR_SUCCESS) {
          owner[call.path] = call.opened;
          parent_handle[call.path] = call.handle;
        }
        break;
      case Call::kEnum:
        // Each enumeration reads index 0 into a 256-character buffer and passes null for every
        // optional output.
        EXPECT_EQ(0u, call.index) << call.Summary();
        EXPECT_EQ(256u, call.length_in) << call.Summary();
        EXPECT_TRUE(call.extras_null) << call.Summary();
        break;
      case Call::kDelete:
        // Through the same parent and name as the open, never an own handle,
        // and before that handle is closed.
        ASSERT_TRUE(owner.count(call.path))
            << "deleted a key it did not open: " << call.Summary();
        EXPECT_EQ(parent_handle[call.path], call.handle) << call.Summary();
        EXPECT_EQ(0, closes[owner[call.path]])
            << "deleted after its handle was closed: " << call.Summary();
        break;
      case Call::kClose:
        EXPECT_NE(HKEY_CURRENT_USER, call.handle) << "closed the root";
        // Each handle is closed once only.
        EXPECT_EQ(1, ++closes[call.handle])
            << "closed twice: " << call.Summary();
        break;
    }
  }
}

std::vector<std::string> Summaries(const memreg::MemRegistry& registry) {
  std::vector<std::string> lines;
  for (const Call& call : registry.calls) lines.push_back(call.Summary());
  return lines;
}
