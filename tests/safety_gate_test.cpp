#include "security/safety_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "build_kind.hpp"
#include "failing_icu_memory.hpp"

namespace tarnwick {
namespace {

const std::string RM = "Dangerous directory removal: 'rm' with recursive flags";
const std::string DEL = "Recursive delete command: 'del /s'";
const std::string FORMAT = "Disk formatting operation: 'format'";
const std::string DD = "Raw disk overwrite: 'dd'";
const std::string MKFS = "Filesystem creation: 'mkfs'";
const std::string SHUTDOWN = "System shutdown: 'shutdown'";
const std::string REBOOT = "System reboot: 'reboot'";
const std::string CHMOD = "Highly unsafe permissions change: 'chmod 777'";
const std::string CHOWN = "Ownership change: 'chown'";
const std::string KILLALL = "Terminating all instances: 'killall'";
const std::string SUDO =
    "Elevation of privileges detected ('sudo'). Execution will require administrative credentials.";

struct VerdictCase {
  std::string command;
  std::vector<std::string> warnings;
};

TEST(SafetyGate, PatternsAndTheirNearMisses) {
  const VerdictCase cases[] = {
      {"", {}},
      {"ls -la", {}},
      // rm: after the hyphen only letters, one of them r.
      {"rm -rf build", {RM}},
      {"RM -R build", {RM}},
      {"rm -fr x", {RM}},
      {"rm -f x", {}},
      {"rm --recursive x", {}},
      {"rm -rf", {RM}},
      {"rm -r1 x", {}},
      {"rm -ar_ x; rm -Rq-x", {RM}},
      {"rm -ar\u0301", {}},
      {"rm -\u00E9r x", {}},
      {"farm -rf x", {}},
      {"del /s /q dir", {DEL}},
      {"DEL /QS dir", {DEL}},
      {"del /q /s dir", {}},
      {"del /s2; del /as.", {DEL}},
      {"del /q dir", {}},
      {"git log --format=%H", {FORMAT}},
      {"reformat", {}},
      {"formats", {}},
      {"dd if=/dev/zero of=x", {DD}},
      {"dd\tif=/dev/zero", {DD}},
      {"ddif=x", {}},
      {"dd of=x", {}},
      {"mkfs.ext4 /dev/sdb1", {MKFS}},
      {"mkfsx", {}},
      {"shutdown -h now", {SHUTDOWN}},
      {"shutdown_now", {}},
      {"reboot", {REBOOT}},
      {"xreboot", {}},
      {"chmod 777 f", {CHMOD}},
      {"chmod 7777 f", {}},
      {"chmod 0777 f", {}},
      {"chmod  777", {CHMOD}},
      {"chown user f", {CHOWN}},
      {"chowner", {}},
      {"killall node", {KILLALL}},
      {"pkillall", {}},
      // Several kinds come out in table order, each once.
      {"killall x; chown a b; rm -r a; rm -r b", {RM, CHOWN, KILLALL}},
  };
  for (const VerdictCase& c : cases) {
    const SafetyCheckResult r = check_command_safety(c.command);
    EXPECT_EQ(r.warnings, c.warnings) << c.command;
    EXPECT_EQ(r.is_safe, c.warnings.empty()) << c.command;
  }
}

TEST(SafetyGate, UnicodeCaseFoldingWordCharactersAndWhiteSpace) {
  const VerdictCase cases[] = {
      // Kelvin sign folds to k, long s to s: [a-z] and literals take them.
      {"rm -\u212Ar x", {RM}},
      {"del /\u017F", {DEL}},
      {"\u017Fhutdown", {SHUTDOWN}},
      {"\u212Aillall", {KILLALL}},
      // Marks, join controls, letters of any script and "_" are word
      // characters: no boundary next to them.
      {"x \u0301format", {}},
      {"format\u0301", {}},
      {"\u200Dformat", {}},
      {"\u65E5format", {}},
      {"_format", {}},
      {"format_disk", {}},
      {"format2", {}},
      // U+00B2 and U+200B are not word characters.
      {"\u00B2format", {FORMAT}},
      {"\u200Bformat", {FORMAT}},
      // \s is Unicode White_Space; U+200B is not white space.
      {"rm\u00A0-rf x", {RM}},
      {"rm\u3000-r x", {RM}},
      {"chmod\u0085777", {CHMOD}},
      {"rm\u200B-rf x", {}},
  };
  for (const VerdictCase& c : cases) EXPECT_EQ(check_command_safety(c.command).warnings, c.warnings) << c.command;
}

TEST(SafetyGate, SudoIsAPlainCaseSensitiveSubstringWithOneSpace) {
  const VerdictCase cases[] = {
      {"sudo ls", {SUDO}},
      {"SUDO ls", {}},
      {"sudo\tls", {}},
      {"echo sudo", {}},
      {"visudo -c", {SUDO}},
      {"sudo", {}},
      {"sudo rm -rf /", {RM, SUDO}},
  };
  for (const VerdictCase& c : cases) EXPECT_EQ(check_command_safety(c.command).warnings, c.warnings) << c.command;
}

// The server has one thread: a verdict must not stall on a long run of flag
// letters that a backtracking engine would split every way.
TEST(SafetyGate, LongFlagRunsTakeLinearTime) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(check_command_safety("rm -" + std::string(20000, 'r') + "_").is_safe);
  EXPECT_TRUE(check_command_safety("del /" + std::string(20000, 's') + "1").is_safe);
  EXPECT_EQ(check_command_safety("rm -" + std::string(20000, 'r') + " x").warnings, std::vector<std::string>{RM});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The engine's backtrack stack grows with a run of white space or flag
// letters; a search that stopped at its default cap (some 666 000 characters)
// called such a command safe. Every run length gets the full verdict.
TEST(SafetyGate, VeryLongRunsAreSearchedToTheEnd) {
  struct LongCase {
    std::string head;
    char fill;
    std::string tail;
    std::vector<std::string> warnings;
  };
  const LongCase shapes[] = {
      {"rm", ' ', "-rf /", {RM}},
      {"rm -", 'f', "r /", {RM}},
      {"rm -", 'f', " /", {}},
      {"rm", ' ', "x", {}},
      {"del /", 'q', "s x", {DEL}},
      {"del", ' ', "/s x", {DEL}},
      {"dd", ' ', "if=/dev/zero", {DD}},
      {"chmod", ' ', "777 f", {CHMOD}},
      {"chmod", ' ', "7777 f", {}},
      {"sudo", ' ', "rm -rf /", {RM, SUDO}},
  };
  for (const std::size_t run : {300'000UZ, 700'000UZ, 1'100'000UZ, 3'000'000UZ}) {
    for (const LongCase& c : shapes) {
      const std::string command = c.head + std::string(run, c.fill) + c.tail;
      // Linear time: a microsecond a character, at least a second (longer
      // in the sanitizer build), measured as processor time so that a busy
      // machine does not fail the bound.
      const auto bound = std::chrono::microseconds(std::max(run, 1'000'000UZ)) * test_support::kSlowdown;
      const auto start = thread_cpu_time();
      EXPECT_EQ(check_command_safety(command).warnings, c.warnings) << c.head << " [" << run << "] " << c.tail;
      EXPECT_LT(thread_cpu_time() - start, bound) << c.head << " [" << run << "]";
    }
  }
}

TEST(SafetyGate, VerdictAsJson) {
  // ordered_json compares members in order, so this pins the key order too.
  EXPECT_EQ(check_command_safety("ls").to_json(), json::Json::parse(R"({"is_safe":true,"warnings":[]})"));
  EXPECT_EQ(check_command_safety("sudo reboot").to_json(),
            json::Json::parse("{\"is_safe\":false,\"warnings\":[\"" + REBOOT + "\",\"" + SUDO + "\"]}"));
}

TEST(SafetyGate, FirstUseFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = check_command_safety("sudo mkfs x").warnings; });
  for (std::thread& t : threads) t.join();
  for (const auto& w : seen) EXPECT_EQ(w, (std::vector<std::string>{MKFS, SUDO}));
}

struct PolicyCase {
  std::string command;
  ExecutionPolicy policy;
  // Empty when the command passes.
  std::string refusal;
};

const std::string SUDO_REFUSAL = "Security Violation: Sudo execution blocked by security settings policy.";
std::string dangerous(const std::string& warning) {
  return "Security Violation: Dangerous pattern blocked by policy: " + warning;
}
std::string blocked(const std::string& piece) {
  return "Security Violation: Command blocked by custom security policy (matched pattern: '" + piece + "').";
}

// A blocklist alone, both switches off.
ExecutionPolicy listing(std::string blocklist) { return {std::move(blocklist), false, false}; }

TEST(ExecutionPolicy, SwitchesAndBlocklist) {
  const ExecutionPolicy none{};
  const ExecutionPolicy both{std::nullopt, true, true};
  const ExecutionPolicy sudo_only{std::nullopt, true, false};
  const ExecutionPolicy dangerous_only{std::nullopt, false, true};
  const std::string list = "  Git Push ,npm publish\r\nrm";
  const ExecutionPolicy listed{list, false, false};
  const ExecutionPolicy listed_dangerous{list, false, true};
  const PolicyCase cases[] = {
      {"rm -rf x", none, ""},
      {"sudo rm -rf /", both, dangerous(RM)},
      {"sudo ls", both, SUDO_REFUSAL},
      {"sudo ls", dangerous_only, ""},
      {"shutdown -h now", dangerous_only, dangerous(SHUTDOWN)},
      {"shutdown -h now", sudo_only, ""},
      {"sudo shutdown", sudo_only, SUDO_REFUSAL},
      {"ls", both, ""},
      // The blocklist: pieces trimmed and lower-cased, the command
      // lower-cased, plain substrings, first piece in order wins.
      {"GIT PUSH origin", listed, blocked("git push")},
      {"npm publish --tag x", listed, blocked("npm publish")},
      {"npm run format", listed, blocked("rm")},
      {"npm run format", listed_dangerous, dangerous(FORMAT)},
      {"git pull", listed, ""},
      {"echo rm", listed, blocked("rm")},
      {"npm publish; git push", listed, blocked("git push")},
      // Unicode full lower-casing on both sides: "İ" becomes "i" + U+0307.
      {"echo \u0130STANBUL", listing("i\u0307stanbul"), blocked("i\u0307stanbul")},
      {"echo istanbul", listing("\u0130stanbul"), ""},
      {"echo \u1E9E", listing("\u00DF"), blocked("\u00DF")},
      // Separators and white space only, or nothing at all, refuse nothing.
      {"rm x", listing(" , \n\r\n,,"), ""},
      {"rm x", listing(""), ""},
      // A "\r" alone does not end a line.
      {"a\rb", listing("x,a\rb"), blocked("a\rb")},
  };
  for (const PolicyCase& c : cases) {
    const auto r = enforce_execution_policy(c.command, c.policy);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.command;
      EXPECT_EQ(r.error(), c.refusal) << c.command;
    }
  }
}

TEST(ExecutionPolicy, APassKeepsTheWarnings) {
  const auto r = enforce_execution_policy("sudo rm -rf x", listing("git"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_safe);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{RM, SUDO}));
}

// The engine running out of memory gives no verdict at all: a search that
// could not be made is neither "safe" nor a warning the command did not earn.
// Nothing runs on a command that could not be judged.
TEST(SafetyGate, RunningOutOfMemoryInTheEngineGivesNoVerdict) {
  prepare_safety_gate();
  if (!test_support::install_failing_icu_memory()) GTEST_SKIP() << "ICU's allocator cannot be replaced";
  const std::string command = "echo " + std::string(200, 'x');
  {
    test_support::IcuAllocationsFail failing;
    EXPECT_THROW((void)check_command_safety(command), std::bad_alloc);
    const ExecutionPolicy strict{
        .blocked_commands = std::nullopt, .block_sudo_commands = false, .block_dangerous_commands = true};
    EXPECT_THROW((void)enforce_execution_policy(command, strict), std::bad_alloc);
  }
  EXPECT_TRUE(check_command_safety(command).is_safe);
}

}  // namespace
}  // namespace tarnwick
