// The program's entry, src/main.cpp built in under the name
// RemoveVendorKeyMain, on the in-memory registry: what it names, what it
// returns, and that it reads neither its command line nor its environment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mem_registry.h"
#include "trace_checks.h"

int RemoveVendorKeyMain(int argc, char** argv, char** envp);

namespace {

using Lines = std::vector<std::string>;

// The page that holds the entry's command line and environment while it
// runs, unreadable, and what SIGSEGV did before.
char* unreadable_page = nullptr;
struct sigaction earlier_action;

// A read of the unreadable page ends the test, naming it; any other fault
// goes on to the handler that was there before (AddressSanitizer's).
void OnSegv(int, siginfo_t* info, void*) {
  char* address = static_cast<char*>(info->si_addr);
  if (address >= unreadable_page &&
      address < unreadable_page + sysconf(_SC_PAGESIZE)) {
    static const char kMessage[] =
        "FAILED: the entry read its command line or its environment, which "
        "it must ignore (a variable there names another key)\n";
    ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    (void)ignored;
    _exit(1);
  }
  sigaction(SIGSEGV, &earlier_action, nullptr);
}

// Calls the entry with a command line and an environment that name another
// key, as a variable's value and as an argument, on a page that cannot be
// read; the process's environment (environ) is that one during the call.
// Any read of them, through argv, envp or getenv, fails the test.
int RunEntry() {
  const long size = sysconf(_SC_PAGESIZE);
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    ADD_FAILURE() << "mmap: " << std::strerror(errno);
    return -1;
  }
  char* page = static_cast<char*>(mapped);
  char** argv = reinterpret_cast<char**>(page);  // 3 pointers
  char** envp = argv + 3;                        // 4 pointers
  char* text = reinterpret_cast<char*>(envp + 4);
  auto place = [&text](const char* string) {
    char* placed = std::strcpy(text, string);
    text += std::strlen(string) + 1;
    return placed;
  };
  argv[0] = place("remove-vendor-key.exe");
  argv[1] = place("Software\\Pelmarith, Inc.2");
  argv[2] = nullptr;
  envp[0] = place("RVK_KEY=Software\\Pelmarith, Inc.2");
  envp[1] = place("VENDOR_KEY=Software\\Pelmarith, Inc.2");
  envp[2] = place("PATH=C:\\Windows");
  envp[3] = nullptr;
  mprotect(page, size, PROT_NONE);

  struct sigaction action = {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  unreadable_page = page;
  sigaction(SIGSEGV, &action, &earlier_action);
  char** const process_environment = environ;
  environ = envp;
  const int result = RemoveVendorKeyMain(2, argv, envp);
  environ = process_environment;
  sigaction(SIGSEGV, &earlier_action, nullptr);
  unreadable_page = nullptr;
  munmap(page, size);
  return result;
}

TEST(EntryTest, RemovesExactlyTheVendorKeyOfTheCurrentUser) {
  memreg::MemRegistry registry;
  registry.SetValue("Software\\Pelmarith, Inc.\\A", "v", "1");
  registry.SetValue("Software\\Pelmarith, Inc.2", "v", "1");

  EXPECT_EQ(0, RunEntry());

  ASSERT_FALSE(registry.calls.empty());
  const memreg::Call& open = registry.calls.front();
  EXPECT_EQ(memreg::Call::kOpen, open.op);
  EXPECT_EQ(HKEY_CURRENT_USER, open.handle);
  EXPECT_EQ("Software\\Pelmarith, Inc.", open.name);
  const memreg::Call& remove = registry.calls[registry.calls.size() - 2];
  EXPECT_EQ("delete Software\\Pelmarith, Inc. = 0", remove.Summary());
  EXPECT_EQ(HKEY_CURRENT_USER, remove.handle);
  EXPECT_EQ("Software\\Pelmarith, Inc.", remove.name);
  ExpectWellFormedWalk(registry);
  EXPECT_EQ((Lines{"Software", "Software\\Pelmarith, Inc.2"}), registry.Keys());
}

TEST(EntryTest, ReturnsZeroWhenTheKeyIsAbsentOrRefused) {
  memreg::MemRegistry registry;
  EXPECT_EQ(0, RunEntry());
  EXPECT_EQ(Lines{"open Software\\Pelmarith, Inc. = 2"}, Summaries(registry));

  registry.CreateKey("Software\\Pelmarith, Inc.\\A");
  registry.FailDelete("Software\\Pelmarith, Inc.\\A", ERROR_ACCESS_DENIED);
  EXPECT_EQ(0, RunEntry());
  EXPECT_TRUE(registry.KeyExists("Software\\Pelmarith, Inc.\\A"));
}

}  // namespace
