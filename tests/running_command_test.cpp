// The stop signals and the end of a running command, inside a process of
// the test's own that sets them up as the server does.
#include "commands/running_command.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/running_command_testing.hpp"

namespace tarnwick {
namespace {

// How a process that set up the stop handling ends when `body` runs in it.
int end_of_a_server_that(void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    end_children_with_the_server();
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A stop is never lost: one that comes while a command runs ends the server
// once the command is over, and one that comes after ends it at once.
TEST(StopSignals, AStopEndsTheServerWhenItComesAndAfterTheCommand) {
  EXPECT_EQ(end_of_a_server_that([] {
              {
                const RunningCommand command;
                ::raise(SIGTERM);
                if (!RunningCommand::stopping()) ::_exit(3);
              }
              ::_exit(4);
            }),
            128 + SIGTERM);
  EXPECT_EQ(end_of_a_server_that([] {
              { const RunningCommand command; }
              ::raise(SIGINT);
              ::_exit(4);
            }),
            128 + SIGINT);
  // Nor is one that comes just as the command's end clears its mark.
  EXPECT_EQ(end_of_a_server_that([] {
              testing::set_after_command_cleared([] noexcept { ::raise(SIGTERM); });
              { const RunningCommand command; }
              ::_exit(4);
            }),
            128 + SIGTERM);
  // One that comes before the shell starts starts nothing.
  EXPECT_EQ(end_of_a_server_that([] {
              RunningCommand command;
              ::raise(SIGHUP);
              (void)command.start([](pid_t&) -> int { ::_exit(6); });
              ::_exit(4);
            }),
            128 + SIGHUP);
  // The ending signals are never left blocked; SIGCHLD stays blocked.
  EXPECT_EQ(end_of_a_server_that([] {
              { const RunningCommand command; }
              sigset_t mask;
              ::sigprocmask(SIG_SETMASK, nullptr, &mask);
              ::_exit(sigismember(&mask, SIGTERM) || sigismember(&mask, SIGHUP) || !sigismember(&mask, SIGCHLD) ? 5
                                                                                                               : 0);
            }),
            0);
}

}  // namespace
}  // namespace tarnwick
