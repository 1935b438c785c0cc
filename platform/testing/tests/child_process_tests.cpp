#include <gtest/gtest.h>

#include <chrono>

#include "plat/testing/child_process.h"

using namespace std::chrono_literals;

namespace {

TEST(ChildProcess, LinesSentAreReadBack) {
  plat::testkit::ChildProcess child("/bin/cat", {});
  child.send("first\nsecond\n");
  EXPECT_EQ(child.line(5s), "first");
  EXPECT_EQ(child.line(5s), "second");
  EXPECT_EQ(child.finish(5s), 0);
}

// A helper that has ended no longer reads its input; the test goes on to see that for itself.
TEST(ChildProcess, SendingToAnEndedChildLeavesTheTestRunning) {
  plat::testkit::ChildProcess child("/bin/true", {});
  EXPECT_EQ(child.wait(5s), 0);
  child.send("nobody reads this\n");
  child.send("nor this\n");
  EXPECT_EQ(child.line(100ms), "");
}

}  // namespace
