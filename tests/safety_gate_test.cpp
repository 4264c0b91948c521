#include "security/safety_gate.hpp"

#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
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

// The processor time this thread has used so far.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The server has one thread: a verdict must not stall on a long run of flag
// letters that a backtracking engine would split every way.
TEST(SafetyGate, LongFlagRunsTakeLinearTime) {
  const auto start = thread_cpu_time();
  EXPECT_TRUE(check_command_safety("rm -" + std::string(20000, 'r') + "_").is_safe);
  EXPECT_TRUE(check_command_safety("del /" + std::string(20000, 's') + "1").is_safe);
  EXPECT_EQ(check_command_safety("rm -" + std::string(20000, 'r') + " x").warnings, std::vector<std::string>{RM});
  EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(1));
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

// The pattern table in two earlier forms, kept as the reference that the
// present texts are proven against: as first written (quadratic in a run of
// flag letters), and as it was once made linear, with "\s+" and possessive
// runs that cost the engine a backtrack state per character.
constexpr std::array<std::string_view, 10> kFirstForms{
    R"((?i)\brm\s+-[a-z]*r[a-z]*\b)",
    R"((?i)\bdel\s+/[a-z]*s[a-z]*\b)",
    R"((?i)\bformat\b)",
    R"((?i)\bdd\s+if=)",
    R"((?i)\bmkfs\b)",
    R"((?i)\bshutdown\b)",
    R"((?i)\breboot\b)",
    R"((?i)\bchmod\s+777\b)",
    R"((?i)\bchown\b)",
    R"((?i)\bkillall\b)",
};
constexpr std::array<std::string_view, 10> kPossessiveForms{
    R"((?i)\brm\s+-(?=[a-z]*r)[a-z]*+\b)",
    R"((?i)\bdel\s+/(?=[a-z]*s)[a-z]*+\b)",
    R"((?i)\bformat\b)",
    R"((?i)\bdd\s+if=)",
    R"((?i)\bmkfs\b)",
    R"((?i)\bshutdown\b)",
    R"((?i)\breboot\b)",
    R"((?i)\bchmod\s+777\b)",
    R"((?i)\bchown\b)",
    R"((?i)\bkillall\b)",
};

// One compiled pattern and a matcher that is reset for every text.
class Search {
 public:
  explicit Search(std::string_view source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    pattern_.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(detail::engine_pattern(source)), parse_error, status));
    if (U_SUCCESS(status)) matcher_.reset(pattern_->matcher(status));
    if (U_SUCCESS(status)) matcher_->setStackLimit(0, status);
    EXPECT_TRUE(U_SUCCESS(status)) << source << ": " << u_errorName(status);
  }

  // The first match's start, or -1 when there is none.
  int32_t first_match(const icu::UnicodeString& text) {
    if (matcher_ == nullptr) return -2;
    UErrorCode status = U_ZERO_ERROR;
    matcher_->reset(text);
    const bool found = matcher_->find(status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return found ? matcher_->start(status) : -1;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
};

// Every code point from U+0000 to U+10FFFF, surrogates included.
icu::UnicodeString every_code_point() {
  icu::UnicodeString text;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) text.append(c);
  return text;
}

std::vector<UChar32> code_points_matched(std::string_view source, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), parse_error, status));
  std::unique_ptr<icu::RegexMatcher> matcher(U_SUCCESS(status) ? pattern->matcher(text, status) : nullptr);
  std::vector<UChar32> matched;
  while (U_SUCCESS(status) && matcher->find(status)) matched.push_back(text.char32At(matcher->start(status)));
  EXPECT_TRUE(U_SUCCESS(status)) << source << ": " << u_errorName(status);
  return matched;
}

// The table's runs of white space are written "[\s]+" for "\s+": the set
// must be the same, Unicode White_Space, with and without case folding.
TEST(SafetyGatePatterns, WhiteSpaceInBracketsIsTheSameSet) {
  const icu::UnicodeString text = every_code_point();
  std::vector<UChar32> white_space;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (u_isUWhiteSpace(c)) white_space.push_back(c);
  }
  ASSERT_FALSE(white_space.empty());
  for (std::string_view source : {R"(\s)", R"([\s])", R"((?i)\s)", R"((?i)[\s])"})
    EXPECT_EQ(code_points_matched(source, text), white_space) << source;
}

// A command spelt out with every character outside printable ASCII as \u{...}.
std::string shown(const icu::UnicodeString& text) {
  std::string out;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  return out;
}

// Random commands built from the pieces the patterns look at, mixed with
// their near misses: the words, their case variants, flags and separators,
// letters that fold into [a-z] or are word characters outside it, marks,
// white space of several kinds and characters that look like it.
class CommandMaker {
 public:
  explicit CommandMaker(std::uint64_t seed) : random_(seed) {}

  // A few clauses, each mostly of the shape the patterns look for (a word,
  // white space, a flag or an argument, letters) with any part of it
  // dropped or replaced by a random piece now and then.
  std::string next() {
    text_.clear();
    const std::size_t clauses = 1 + draw(4);
    for (std::size_t c = 0; c < clauses; ++c) {
      if (c > 0) add(draw(8) == 0 ? any() : pick(kSpaces));
      if (draw(4) == 0) add(any());
      add(draw(2) == 0 ? pick(kHeads) : pick(kWords));
      for (std::size_t n = draw(4); n > 0; --n) add(draw(8) == 0 ? any() : pick(kSpaces));
      std::size_t letters = draw(4);
      switch (draw(4)) {
        case 0:
          add(pick(kArguments));
          if (draw(2) == 0) letters = 0;
          break;
        case 1: add(draw(8) == 0 ? any() : "-"); break;
        case 2: add(draw(8) == 0 ? any() : "/"); break;
        default: add(any());
      }
      for (std::size_t n = letters; n > 0; --n) add(draw(3) == 0 ? pick(kLetters) : pick(kFlags));
      if (draw(3) == 0) add(any());
    }
    return text_;
  }

 private:
  std::size_t draw(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  std::string_view pick(std::span<const std::string_view> group) { return group[draw(group.size())]; }
  std::string_view any() { return pick(kGroups[draw(kGroups.size())]); }
  // Now and then a run of the same piece.
  void add(std::string_view piece) {
    for (std::size_t times = draw(8) == 0 ? 2 + draw(3) : 1; times > 0; --times) text_ += piece;
  }

  static constexpr std::string_view kHeads[] = {
      "rm", "RM", "rM", "del", "DEL", "dd", "Dd", "chmod", "CHMOD", "chMod",
  };
  static constexpr std::string_view kWords[] = {
      "rm",     "RM",      "rM",    "del",   "DEL",      "dd",     "DD",    "if=",   "IF=",  "iF=",
      "format", "FORMAT",  "mkfs",  "MKFS",  "shutdown", "reboot", "chmod", "CHMOD", "777",  "7777",
      "0777",   "chown",   "sudo ", "farm",  "killall",  "x",      "if",    "\u017Fhutdown", "\u212Aillall",
  };
  static constexpr std::string_view kSigns[] = {"-", "-", "/", "/", "--", "//", "=", ".", ";", ">", "|", "_", "1", "&"};
  static constexpr std::string_view kArguments[] = {
      "if=", "if=", "IF=", "if", "777", "777", "777", "7777", "0777", "77",
  };
  // Letters that [a-z] takes under case folding.
  static constexpr std::string_view kFlags[] = {"r", "R", "s", "S", "f", "q", "\u212A", "\u017F"};
  static constexpr std::string_view kLetters[] = {
      "r", "r", "R", "s", "s", "S", "f", "q", "a", "x", "e", "d",
      "\u212A",      // Kelvin sign, folds to k
      "\u017F",      // long s, folds to s
      "\u0155",      // r with acute, a letter outside [a-z]
      "\u00E9", "\u0131", "\u0130", "\u00DF", "\u65E5",
      "\u0301",      // combining acute: a word character
      "\u200D",      // zero width joiner: a word character
      "\u00B2",      // superscript two: not a word character
      "\U0001D42B",  // mathematical bold r
      "r\u0301",
  };
  static constexpr std::string_view kSpaces[] = {
      " ", " ", "  ", "\t", "\n", "\r", "\v", "\f", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2028", "\u2029",
      "\u202F", "\u3000",
      "\u200B",  // zero width space: not white space
      "\u180E",  // Mongolian vowel separator: not white space
      "\uFEFF",
  };
  static constexpr std::array<std::span<const std::string_view>, 5> kGroups{
      std::span<const std::string_view>(kWords), std::span<const std::string_view>(kSigns),
      std::span<const std::string_view>(kArguments), std::span<const std::string_view>(kLetters),
      std::span<const std::string_view>(kSpaces)};

  std::mt19937_64 random_;
  std::string text_;
};

// Each pattern of the table finds a match in exactly the texts where its
// earlier forms do, and at the same place; the verdict lists exactly the
// patterns found. Seeded, so every run tries the same texts.
TEST(SafetyGatePatterns, AgreeWithTheirEarlierFormsOnRandomCommands) {
  const std::span<const std::string_view> sources = detail::dangerous_pattern_sources();
  ASSERT_EQ(sources.size(), kFirstForms.size());
  const std::string messages[] = {RM, DEL, FORMAT, DD, MKFS, SHUTDOWN, REBOOT, CHMOD, CHOWN, KILLALL};
  std::vector<Search> now;
  std::vector<Search> first;
  std::vector<Search> possessive;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    now.emplace_back(sources[i]);
    first.emplace_back(kFirstForms[i]);
    possessive.emplace_back(kPossessiveForms[i]);
  }
  constexpr int kCommands = 50'000;
  std::array<int, 10> found{};
  int disagreements = 0;
  CommandMaker maker(20240615);
  for (int n = 0; n < kCommands && disagreements < 10; ++n) {
    const std::string command = maker.next();
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(command);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const int32_t at = now[i].first_match(text);
      const int32_t at_first = first[i].first_match(text);
      const int32_t at_possessive = possessive[i].first_match(text);
      if (at != at_first || at != at_possessive) {
        ++disagreements;
        ADD_FAILURE() << sources[i] << " on \"" << shown(text) << "\": " << at << ", first form " << at_first
                      << ", possessive form " << at_possessive;
      }
      if (at >= 0) {
        ++found[i];
        expected.push_back(messages[i]);
      }
    }
    // The gate compiles the same texts; a tenth of the commands is enough
    // to show it.
    if (n % 10 == 0) {
      if (command.find("sudo ") != std::string::npos) expected.push_back(SUDO);
      EXPECT_EQ(check_command_safety(command).warnings, expected) << shown(text);
    }
  }
  // The commands reach every pattern often, and miss it often too.
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_GT(found[i], kCommands / 200) << sources[i];
    EXPECT_LT(found[i], kCommands / 2) << sources[i];
  }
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
