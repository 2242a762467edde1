// gtest main for tests that run the real daemon: the whole test process
// moves into a private mount namespace before any thread exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "sandbox.h"

std::string gSandboxSkipReason;

int main(int argc, char **argv) {
  // The daemon runs without TZ; its log stamps and this process's clock
  // readings are then both in the machine's own time zone.
  unsetenv("TZ");
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  if (!enter_private_namespaces(ZARN_SANDBOX_NETWORK != 0, &why)) {
    gSandboxSkipReason = why;
  }
  return RUN_ALL_TESTS();
}
