#include "security/safety_gate.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "memory/icu_pool.hpp"
#include "never.hpp"
#include "text/unicode.hpp"

namespace tarnwick {

namespace {

// One dangerous operation: the pattern that finds it, as written (with \b),
// and the warning it gives.
struct DangerousPatternEntry {
  std::string_view pattern;
  std::string_view message;
};

// "-[a-z]*r[a-z]*\b" can only end where the run of letters ends (letters are
// word characters, so there is no boundary inside the run), yet a
// backtracking engine tries every split of the run: quadratic in its length.
// A lookahead for the letter and a run that may end only at the last letter
// give the same matches in linear time.
//
// ICU keeps one backtrack state for a loop over a bracketed set however long
// it runs, but one state per character (16-24 bytes) for "\s+" and for a
// possessive run. Hence "[\s]+", the same set as "\s", and a greedy run held
// to its end by "(?![a-z])" instead of "[a-z]*+": a long run of white space
// or flag letters then costs the search no memory.
constexpr DangerousPatternEntry kDangerousPatterns[] = {
    {R"((?i)\brm[\s]+-(?=[a-z]*r)[a-z]*(?![a-z])\b)", "Dangerous directory removal: 'rm' with recursive flags"},
    {R"((?i)\bdel[\s]+/(?=[a-z]*s)[a-z]*(?![a-z])\b)", "Recursive delete command: 'del /s'"},
    {R"((?i)\bformat\b)", "Disk formatting operation: 'format'"},
    {R"((?i)\bdd[\s]+if=)", "Raw disk overwrite: 'dd'"},
    {R"((?i)\bmkfs\b)", "Filesystem creation: 'mkfs'"},
    {R"((?i)\bshutdown\b)", "System shutdown: 'shutdown'"},
    {R"((?i)\breboot\b)", "System reboot: 'reboot'"},
    {R"((?i)\bchmod[\s]+777\b)", "Highly unsafe permissions change: 'chmod 777'"},
    {R"((?i)\bchown\b)", "Ownership change: 'chown'"},
    {R"((?i)\bkillall\b)", "Terminating all instances: 'killall'"},
};

constexpr std::size_t kPatternCount = std::size(kDangerousPatterns);

}  // namespace

namespace detail {

std::span<const std::string_view> dangerous_pattern_sources() {
  static constexpr std::array<std::string_view, kPatternCount> sources = [] {
    std::array<std::string_view, kPatternCount> out{};
    for (std::size_t i = 0; i < kPatternCount; ++i) out[i] = kDangerousPatterns[i].pattern;
    return out;
  }();
  return sources;
}

// ICU's own \b skips combining marks, but a mark is a word character here
// (as \w has it), so every \b is spelt out over \w.
std::string engine_pattern(std::string_view source) {
  constexpr std::string_view boundary = R"((?:(?<=\w)(?!\w)|(?<!\w)(?=\w)))";
  std::string out;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source.substr(i, 2) == R"(\b)") {
      out += boundary;
      ++i;
    } else {
      out += source[i];
    }
  }
  return out;
}

}  // namespace detail

namespace {

struct DangerousPattern {
  std::unique_ptr<icu::RegexPattern> regex;
  std::string message;
};

using PatternTable = std::array<DangerousPattern, kPatternCount>;

constexpr std::string_view kSudoWarning =
    "Elevation of privileges detected ('sudo'). Execution will require administrative credentials.";

// Built on first use (thread-safe by the rules of function-local statics),
// then only read: RegexPattern is immutable, each search makes its own
// matcher. ICU cannot be trusted to compile a pattern once memory runs
// short, so the build runs in a window of ICU's pool (memory/icu_pool.hpp),
// which lets it survive malloc failing where the process installed the
// pool, as the server does at start-up; elsewhere it builds as any use of
// ICU does. Never destroyed, so that a search still running while the
// process exits finds it whole.
const PatternTable& RE_DANGEROUS_PATTERNS() {
  static const PatternTable& table = *[] {
    const memory::IcuPoolWindow pool;
    auto built = std::make_unique<PatternTable>();
    for (std::size_t i = 0; i < built->size(); ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse_error;
      const icu::UnicodeString source =
          icu::UnicodeString::fromUTF8(detail::engine_pattern(kDangerousPatterns[i].pattern));
      if (source.isBogus()) throw std::bad_alloc();
      (*built)[i].regex.reset(icu::RegexPattern::compile(source, parse_error, status));
      // Running out of memory leaves the table to be built on the next use;
      // the patterns are fixed, so any other failure is a build fault.
      if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
      if (U_FAILURE(status) || (*built)[i].regex == nullptr) std::abort();
      (*built)[i].message = kDangerousPatterns[i].message;
    }
    return built.release();
  }();
  return table;
}

// Running out of memory in the engine is reported as std::bad_alloc, which
// ends the judgement with nothing run; a verdict built from a failed search
// would be a wrong answer. With the backtrack stack's cap lifted, a stack
// overflow is the engine's word for a stack it could not grow.
void check_memory(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR || status == U_REGEX_STACK_OVERFLOW) throw std::bad_alloc();
}

// Any other search the engine cannot finish counts as a match: the gate
// fails closed. The engine's backtrack stack is capped at 8 MB by default;
// the patterns keep it small, but the cap is lifted all the same, so that no
// length of text can turn a verdict into an error.
bool contains_match(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  if (text.isBogus()) return true;
  UErrorCode status = U_ZERO_ERROR;
  // Not pattern.matcher(text, status): that form overwrites the matcher's
  // record of a failed set-up with the caller's success, and the matcher
  // then works on a backtrack stack it could not allocate. Set up bare, it
  // keeps the failure, and setStackLimit reports it.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
  check_memory(status);
  if (U_FAILURE(status) || matcher == nullptr) return true;
  matcher->reset(text);
  matcher->setStackLimit(0, status);
  check_memory(status);
  if (U_FAILURE(status)) return true;
  const bool found = matcher->find(status);
  check_memory(status);
  return U_FAILURE(status) || found;
}

// The engine's form of the command; bogus (so that every pattern counts as
// found) when it is longer than the engine can hold. Throws std::bad_alloc
// when it cannot be allocated.
icu::UnicodeString engine_text(std::string_view command) {
  icu::UnicodeString text;
  if (command.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    text.setToBogus();
    return text;
  }
  text = icu::UnicodeString::fromUTF8(icu::StringPiece(command.data(), static_cast<int32_t>(command.size())));
  if (text.isBogus()) throw std::bad_alloc();
  return text;
}

// Lower-cases a command for the blocklist; bytes that are not UTF-8 (which
// no JSON string can carry) are replaced first rather than trusted.
std::string lower_command(std::string_view command) {
  if (text::is_valid_utf8(command)) return text::to_lower(command);
  return text::to_lower(text::decode_lossy(command));
}

// The verdict with what the policy asks of it: whether the command elevates
// privileges, in which case the sudo warning is the last one and every
// warning before it is a pattern's.
struct Judgement {
  SafetyCheckResult verdict;
  bool elevates = false;
};

Judgement judge(std::string_view command) {
  const PatternTable& table = RE_DANGEROUS_PATTERNS();
  Judgement judgement;
  SafetyCheckResult& result = judgement.verdict;
  const icu::UnicodeString text = engine_text(command);
  for (const DangerousPattern& entry : table) {
    if (contains_match(*entry.regex, text)) result.warnings.push_back(entry.message);
  }
  judgement.elevates = command.find("sudo ") != std::string_view::npos;
  if (judgement.elevates) result.warnings.emplace_back(kSudoWarning);
  result.is_safe = result.warnings.empty();
  return judgement;
}

}  // namespace

void prepare_safety_gate() { (void)RE_DANGEROUS_PATTERNS(); }

json::Json SafetyCheckResult::to_json() const {
  json::Json out = json::Json::object();
  out["is_safe"] = is_safe;
  out["warnings"] = json::Json::array();
  for (const std::string& w : warnings) out["warnings"].push_back(w);
  return out;
}

SafetyCheckResult check_command_safety(std::string_view command) { return judge(command).verdict; }

std::expected<SafetyCheckResult, std::string> enforce_execution_policy(std::string_view command,
                                                                       const ExecutionPolicy& policy) {
  Judgement judgement = judge(command);
  const std::vector<std::string>& warnings = judgement.verdict.warnings;
  assert(!judgement.elevates || (!warnings.empty() && warnings.back() == kSudoWarning));
  // Tested in every build: with no warning, the count would wrap and the
  // first warning be read from an empty list.
  const std::size_t dangerous = warnings.size() - (judgement.elevates && !TARNWICK_NEVER(warnings.empty()) ? 1 : 0);
  if (policy.block_dangerous_commands && dangerous > 0)
    return std::unexpected("Security Violation: Dangerous pattern blocked by policy: " + warnings.front());
  if (policy.block_sudo_commands && judgement.elevates)
    return std::unexpected("Security Violation: Sudo execution blocked by security settings policy.");
  if (policy.blocked_commands) {
    const std::string lowered = lower_command(command);
    const std::string_view list = *policy.blocked_commands;
    // Lines end at "\n" and pieces at ","; walking both separators in one
    // pass keeps the order line by line, left to right. A "\r" before the
    // "\n" goes with the trimming, being white space.
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find_first_of(",\n", start);
      if (end == std::string_view::npos) end = list.size();
      const std::string_view raw = list.substr(start, end - start);
      const std::string piece = lower_command(text::is_valid_utf8(raw) ? text::trim(raw) : raw);
      if (!piece.empty() && lowered.find(piece) != std::string::npos)
        return std::unexpected("Security Violation: Command blocked by custom security policy (matched pattern: '" +
                               piece + "').");
      start = end + 1;
    }
  }
  return std::move(judgement.verdict);
}

}  // namespace tarnwick
