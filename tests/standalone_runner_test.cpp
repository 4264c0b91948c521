/*
 * Exercises StandaloneCommandRunner, which hands a command line to a shell and returns its exit
 * code and decoded output streams, or an error text. run_ok wraps each call: it records a test
 * failure when the runner returns an error and then substitutes exit code -999 with empty streams,
 * so the caller's later checks fail too. The tests cover exit status and signal deaths,
 * replacement of invalid UTF-8, large output on both streams, a background child holding the pipe,
 * the choice of working directory, NUL bytes, the signal state and descriptors a child starts
 * with, and a settings file whose policy is reread on every run.
 */
#include "commands/standalone_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Truncates any earlier content, so each step sees exactly the given bytes.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

CommandOutput run_ok(StandaloneCommandRunner& runner, const std::string& command,
                     const std::optional<std::string>& cwd = std::nullopt) {
  auto r = runner.run(command, cwd);
  EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
  // -999 is an exit code no case expects, so a failed run cannot pass a later comparison by
  // chance.
  return r.value_or(CommandOutput{"", "", -999});
}

struct RunCase {
  std::string command;
  std::int32_t exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

TEST(StandaloneRunner, ExitCodesStreamsAndDecoding) {
  StandaloneCommandRunner runner(std::nullopt);
  // A shell killed by a signal reports -1, as "kill -9 $$" shows, while exit 255 shows the top of
  // the byte range comes through unchanged.
  const RunCase cases[] = {
      {"exit 3", 3, "", ""},
      {"printf a; printf b >&2", 0, "a", "b"},
      {"kill -9 $$", -1, "", ""},
      {"exit 255", 255, "", ""},
      // stdin is /dev/null: both see end of input at once.
      {"cat", 0, "", ""},
      {"read x", 1, "", ""},
      // One U+FFFD per maximal invalid subsequence, nothing dropped.
      {R"(printf 'a\377b\340\200z\342\202')", 0, "a\uFFFDb\uFFFD\uFFFDz\uFFFD", ""},
      {R"(printf '\303' >&2)", 0, "", "\uFFFD"},
      // The line is handed to the shell untouched: quoting, expansion, blanks.
      {"  echo \"$((1+2))\" '$HOME'  ", 0, "3 $HOME\n", ""},
  };
  for (const RunCase& c : cases) {
    const CommandOutput out = run_ok(runner, c.command);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(out.stdout_text, c.stdout_text) << c.command;
    EXPECT_EQ(out.stderr_text, c.stderr_text) << c.command;
  }
}

TEST(StandaloneRunner, LargeOutputOnBothStreamsComesBackWhole) {
  StandaloneCommandRunner runner(std::nullopt);
  // stderr first: a reader that drained stdout before stderr would deadlock.
  const CommandOutput out = run_ok(
      runner, R"(head -c 100000 /dev/zero | tr '\0' b >&2; head -c 100000 /dev/zero | tr '\0' a; printf 'é%.0s' $(seq 1000))");
  EXPECT_EQ(out.exit_code, 0);
  std::string expected(100000, 'a');
  for (int i = 0; i < 1000; ++i) expected += "é";
  EXPECT_EQ(out.stdout_text, expected);
  EXPECT_EQ(out.stderr_text, std::string(100000, 'b'));
}

TEST(StandaloneRunner, ABackgroundChildHoldingThePipeDelaysTheResult) {
  StandaloneCommandRunner runner(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  // The background subshell keeps stdout open, so the result arrives only after it prints "late"
  // and exits, at least 300 ms later.
  const CommandOutput out = run_ok(runner, "(sleep 0.3; echo late) & echo now");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(out.stdout_text, "now\nlate\n");
}

TEST(StandaloneRunner, WorkingDirectory) {
  TempDir dir;
  StandaloneCommandRunner runner(std::nullopt);
  const std::string here = fs::current_path().string() + "\n";
  EXPECT_EQ(run_ok(runner, "pwd", dir.path().string()).stdout_text, dir.path().string() + "\n");
  // An absent cwd, an empty one and one of only white space (tab and U+3000 included) all run in
  // the test's own current directory.
  EXPECT_EQ(run_ok(runner, "pwd", std::nullopt).stdout_text, here);
  EXPECT_EQ(run_ok(runner, "pwd", "").stdout_text, here);
  EXPECT_EQ(run_ok(runner, "pwd", " \t\u3000").stdout_text, here);

  write_file(dir / "file", "x");
  const struct {
    std::string cwd;
    std::string error;
  } failures[] = {
      // Used untrimmed, so the leading blank makes it a different path.
      {" /tmp", "Failed to run command: No such file or directory (os error 2)"},
      {(dir / "missing").string(), "Failed to run command: No such file or directory (os error 2)"},
      {(dir / "file").string(), "Failed to run command: Not a directory (os error 20)"},
  };
  for (const auto& f : failures) {
    // Each bad cwd must stop the run before a shell starts, which the marker's absence afterwards
    // confirms.
    const auto r = runner.run("touch " + (dir / "marker").string(), f.cwd);
    ASSERT_FALSE(r.has_value()) << f.cwd;
    EXPECT_EQ(r.error(), f.error) << f.cwd;
  }
  EXPECT_FALSE(fs::exists(dir / "marker"));
}

TEST(StandaloneRunner, NulBytesStartNothing) {
  TempDir dir;
  StandaloneCommandRunner runner(std::nullopt);
  const std::string marker = (dir / "marker").string();
  // The two-argument constructor keeps the NUL and the x; a plain literal would end at the NUL.
  const std::string nul_command = "touch " + marker + std::string("\0x", 2);
  for (const auto& [command, cwd] : {std::pair<std::string, std::optional<std::string>>{nul_command, std::nullopt},
                                     {"touch " + marker, dir.path().string() + std::string("\0", 1)}}) {
    const auto r = runner.run(command, cwd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to run command: nul byte found in provided data");
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The server ignores SIGPIPE and may block signals; a command must start as
// it would from a terminal, or `yes | head` reports a broken pipe.
TEST(StandaloneRunner, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  // Ignores SIGPIPE, blocks SIGUSR1 and opens a descriptor without close-on-exec in this process,
  // so the child's own state shows whether the runner resets each of them.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose

  StandaloneCommandRunner runner(std::nullopt);
  // grep reads its own /proc status, giving the SigBlk and SigIgn masks as 16 hex digits each.
  const CommandOutput status = run_ok(runner, "grep -E '^Sig(Ign|Blk)' /proc/self/status");
  const CommandOutput pipeline = run_ok(runner, "yes | head -n 1");
  const CommandOutput fds =
      run_ok(runner, "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed");

  ::close(leaked);
  // Restored before any assertion, so a failed check leaves later tests with the usual handler and
  // mask.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  // Bits are signal number - 1. glibc keeps 32 and 33 for itself and ignores
  // them in a spawned child when the parent handles them; the test binary
  // does, the server does not.
  const std::string& st = status.stdout_text;
  // Two lines of 25 characters: a 7-character label, a tab, 16 hex digits and a newline.
  ASSERT_EQ(st.size(), 2 * 25u) << st;
  EXPECT_EQ(st.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // Offset 33 skips the 25-character SigBlk line and the 8 characters of "SigIgn:" and its tab.
  const unsigned long long ignored = std::stoull(st.substr(33, 16), nullptr, 16);
  // 3ull << 31 sets bits 31 and 32, that is signals 32 and 33; any other ignored signal fails.
  EXPECT_EQ(ignored & ~(3ull << 31), 0u) << st;
  EXPECT_EQ(pipeline.stdout_text, "y\n");
  EXPECT_EQ(pipeline.stderr_text, "");
  // The leaked descriptor number must not be open in the child.
  EXPECT_EQ(fds.stdout_text, "closed\n");
}

TEST(StandaloneRunner, PolicyIsReadAfreshBeforeEveryRun) {
  TempDir dir;
  const fs::path settings = dir / "settings.json";
  // The runner keeps only the path; the file is removed or rewritten between runs to show each run
  // reads it anew.
  StandaloneCommandRunner runner(settings);
  const std::string marker = (dir / "marker").string();
  // The marker proves whether a shell was started at all.
  const std::string command = "touch " + marker + "; rm -rf " + (dir / "victim").string();
  const std::string refusal =
      "Security Violation: Dangerous pattern blocked by policy: Dangerous directory removal: 'rm' with recursive flags";

  const struct {
    // The blocked_commands step matches "TOUCH" regardless of case and reports it as 'touch';
    // block_sudo_commands alone refuses nothing here, since the command has no sudo.
    std::optional<std::string> file;  // none: no settings.json
    std::string refusal;              // empty: the command runs
  } steps[] = {
      {std::nullopt, ""},
      {R"({"storage_mode":"local","block_dangerous_commands":true})", refusal},
      {R"({"storage_mode":"local","block_dangerous_commands":false})", ""},
      // Flaws that have nothing to do with the policy keep it in force.
      {R"({"block_dangerous_commands":true})", refusal},
      {R"({"storage_mode":"local","terminal_font_size":14.5,"block_dangerous_commands":true})", refusal},
      {"\xEF\xBB\xBF{\"storage_mode\":\"local\",\"block_dangerous_commands\":true}", refusal},
      // Not JSON at all: no policy.
      {"block_dangerous_commands = true", ""},
      {R"({"storage_mode":"local","blocked_commands":"TOUCH"})",
       "Security Violation: Command blocked by custom security policy (matched pattern: 'touch')."},
      {R"({"storage_mode":"local","block_sudo_commands":true})", ""},
  };
  for (const auto& step : steps) {
    // Each step starts with neither file, so no earlier step's state carries over.
    fs::remove(settings);
    fs::remove(marker);
    if (step.file) write_file(settings, *step.file);
    const auto r = runner.run(command, dir.path().string());
    const std::string label = step.file.value_or("(no file)");
    if (step.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      EXPECT_EQ(r->exit_code, 0) << label;
      EXPECT_TRUE(fs::exists(marker)) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error(), step.refusal) << label;
      EXPECT_FALSE(fs::exists(marker)) << label;
    }
  }
}

}  // namespace
}  // namespace tarnwick
