// The reaping, on a reaper of the test's own: what it knows of the server's
// children.
#include "commands/reaper.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "system/proc.hpp"

namespace tarnwick {
namespace {

// A reaping that finds no child at all makes the server known to have
// none, until a shell starts; never as PID 1 of a PID namespace, to which
// any orphan there may come at any time.
TEST(Reaper, AsPidOneItIsNeverKnownToHaveNoChild) {
  bool has_children = false;
  for_each_child(::getpid(), [&](pid_t) { has_children = true; });
  if (has_children) GTEST_SKIP() << "the test process has children of its own";
  for (const pid_t self : {::getpid(), pid_t{1}}) {
    SCOPED_TRACE(self);
    Reaper reaper(self);
    EXPECT_FALSE(reaper.reap());
    reaper.start(-1);
    // The first reaping is owed, whatever a descriptor would say.
    EXPECT_TRUE(reaper.owed());
    EXPECT_FALSE(reaper.reap());
    EXPECT_FALSE(reaper.owed());
    EXPECT_EQ(reaper.has_no_children(), self != 1);
    reaper.shell_starting();
    EXPECT_FALSE(reaper.has_no_children());
  }
}

}  // namespace
}  // namespace tarnwick
