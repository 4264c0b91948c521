/*
 * Checks validate() on recipe and workflow payloads. Each case builds a payload with the builders
 * helpers and compares the first failure message, or "" when the payload is valid. Since only the
 * first failing check is reported, several cases pin the order in which checks run. They also pin
 * how lengths are counted: in characters, not bytes, and with titles and names trimmed of Unicode
 * white space first.
 */
#include "models/models.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builders.hpp"

namespace tarnwick {
namespace {

using builders::command;
using builders::recipe;
using builders::repeat;
using builders::variable;
using builders::workflow;

// Starts from a valid recipe titled "t", so the technology is the only field that can fail.
CreateRecipePayload with_technology(std::string technology) {
  CreateRecipePayload p = recipe("t");
  p.technology = std::move(technology);
  return p;
}

// The expected text, or "" for a valid payload.
std::string outcome(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

// Command and variable positions in messages are 0-based indexes.
TEST(CreateRecipePayloadValidate, FirstFailingCheckGivesItsMessage) {
  struct Case {
    const char* label;
    CreateRecipePayload payload;
    std::string expected;
  };
  // U+3000, U+00A0 and U+2028 count as white space, but a zero-width space does not. Titles,
  // technologies and variable names are trimmed before checking, while command length counts
  // surrounding spaces: " " plus 10000 letters is 10001 and fails. The limits count characters, so
  // 150 Cyrillic letters (300 bytes) pass. Variable names must be Unicode letters, digits or
  // underscores after trimming, and a combining mark fails. All commands are checked before any
  // variable, and duplicate names are not checked.
  const std::vector<Case> cases = {
      {"minimal", recipe("List files"), ""},
      {"title of spaces and tabs", recipe(" \t  "), "Recipe title cannot be empty"},
      {"title of Unicode white space only", recipe("\u3000\u00a0\u2028"), "Recipe title cannot be empty"},
      {"zero width space is not white space", recipe("\u200b"), ""},
      {"title of 200 chars with surrounding spaces", recipe("  " + repeat("a", 200) + "\n"), ""},
      {"title of 201 chars", recipe(repeat("a", 201)), "Recipe title cannot exceed 200 characters"},
      {"title of 150 Cyrillic letters (300 bytes)", recipe(repeat("ж", 150)), ""},
      {"title of 201 Cyrillic letters", recipe(repeat("ж", 201)), "Recipe title cannot exceed 200 characters"},
      {"technology of 101 chars",
       with_technology(repeat("x", 101)),
       "Technology name cannot exceed 100 characters"},
      {"technology of 100 chars and spaces", with_technology(" " + repeat("x", 100) + " "), ""},
      {"empty technology", with_technology(""), ""},
      {"empty title wins over empty command", recipe("", {command("")}), "Recipe title cannot be empty"},
      {"empty second command",
       recipe("t", {command("ls"), command("  ")}),
       "Command text at index 1 cannot be empty"},
      {"command of 10000 chars", recipe("t", {command(repeat("é", 10000))}), ""},
      {"command of 10001 chars counting spaces",
       recipe("t", {command(" " + repeat("a", 10000))}),
       "Command text at index 0 exceeds length limit of 10000 characters"},
      {"commands before variables",
       recipe("t", {command("")}, {variable("")}),
       "Command text at index 0 cannot be empty"},
      {"blank variable name",
       recipe("t", {}, {variable("ok"), variable(" ")}),
       "Variable name at index 1 cannot be empty"},
      {"hyphen in variable name",
       recipe("t", {}, {variable("my-var")}),
       "Variable name 'my-var' at index 0 must contain only alphanumeric characters and underscores"},
      {"inner space shows the trimmed name",
       recipe("t", {}, {variable("  my var ")}),
       "Variable name 'my var' at index 0 must contain only alphanumeric characters and underscores"},
      {"surrounding spaces pass", recipe("t", {}, {variable(" user_name ")}), ""},
      {"letters and digits of other scripts", recipe("t", {}, {variable("Größe_2_ß_٣_Ⅻ_½_名前")}), ""},
      {"combining mark is not alphanumeric",
       recipe("t", {}, {variable("e\u0301")}),
       "Variable name 'e\u0301' at index 0 must contain only alphanumeric characters and underscores"},
      {"repeated names and odd fields are not checked",
       recipe("t", {}, {variable("a"), variable("a")}),
       ""},
  };
  // The label makes a failing case easy to find.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.payload.validate()), c.expected) << c.label;
  }
}

// Only command_text is set. The other fields keep their defaults, which the "one step" case shows
// are valid.
CreateWorkflowStepPayload step(std::string text) {
  CreateWorkflowStepPayload s;
  s.command_text = std::move(text);
  return s;
}

TEST(CreateWorkflowPayloadValidate, FirstFailingCheckGivesItsMessage) {
  // Applies one change to a valid "echo hi" step, so each case tests only the field it alters.
  auto with = [](auto change) {
    CreateWorkflowStepPayload s = step("echo hi");
    change(s);
    return s;
  };
  struct Case {
    const char* label;
    CreateWorkflowPayload payload;
    std::string expected;
  };
  // Step numbers in messages are 1-based, unlike the recipe indexes. on_failure and condition are
  // compared exactly, so a leading space or capitals fail. retry_count must lie in 0..10
  // inclusive. Within a step, the command is checked first, then on_failure, then condition, then
  // retry_count. An empty name is reported before a missing step.
  const std::vector<Case> cases = {
      {"one step", workflow("Deploy", {step("make")}), ""},
      {"name of spaces", workflow("   ", {step("make")}), "Workflow name cannot be empty"},
      {"empty name wins over no steps", workflow(""), "Workflow name cannot be empty"},
      {"name of 200 chars", workflow(repeat("n", 200), {step("make")}), ""},
      {"name of 201 chars", workflow(repeat("n", 201), {step("make")}), "Workflow name cannot exceed 200 characters"},
      {"no steps", workflow("w"), "A workflow must contain at least one step"},
      {"second step blank", workflow("w", {step("ls"), step(" \t")}), "Step 2 has an empty command"},
      {"command of 10001 chars",
       workflow("w", {step(repeat("a", 10001))}),
       "Step 1 exceeds the command length limit of 10000 characters"},
      {"command of 10000 chars", workflow("w", {step(repeat("a", 10000))}), ""},
      {"unknown failure policy on step 2",
       workflow("w", {step("ls"), with([](auto& s) { s.on_failure = "stop"; })}),
       "Step 2 has an unknown on_failure 'stop'. Expected one of: abort, continue, retry"},
      {"failure policy compared exactly",
       workflow("w", {with([](auto& s) { s.on_failure = " abort"; })}),
       "Step 1 has an unknown on_failure ' abort'. Expected one of: abort, continue, retry"},
      {"condition in capitals",
       workflow("w", {with([](auto& s) { s.condition = "On_Success"; })}),
       "Step 1 has an unknown condition 'On_Success'. Expected one of: always, on_success, on_failure"},
      {"known policy and condition",
       workflow("w", {with([](auto& s) {
          // retry_count 10 is the top of the allowed range, and both "retry" and "on_failure" are
          // accepted names.
          s.on_failure = "retry";
          s.condition = "on_failure";
          s.retry_count = 10;
        })}),
       ""},
      {"retry_count 11",
       workflow("w", {with([](auto& s) { s.retry_count = 11; })}),
       "Step 1 retry_count must be between 0 and 10"},
      {"retry_count -1",
       workflow("w", {with([](auto& s) { s.retry_count = -1; })}),
       "Step 1 retry_count must be between 0 and 10"},
      {"command text reported before failure policy",
       workflow("w", {with([](auto& s) {
          // The empty command wins even though on_failure is also invalid.
          s.command_text = "";
          s.on_failure = "stop";
        })}),
       "Step 1 has an empty command"},
      {"failure policy before condition before retry count",
       workflow("w", {with([](auto& s) {
          // All three fields are invalid, and only on_failure is reported.
          s.on_failure = "x";
          s.condition = "y";
          s.retry_count = 99;
        })}),
       "Step 1 has an unknown on_failure 'x'. Expected one of: abort, continue, retry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.payload.validate()), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace tarnwick
