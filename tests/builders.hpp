// Small builders for the values tests feed the models and the store: payloads
// with only the fields a test cares about, and long texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/models.hpp"

namespace tarnwick::builders {

// `unit` written `n` times.
inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

inline CreateRecipeCommandPayload command(std::string text, std::optional<std::int32_t> order = std::nullopt,
                                          std::optional<std::string> shell = std::nullopt) {
  CreateRecipeCommandPayload c;
  c.command_text = std::move(text);
  c.order_index = order;
  c.shell = std::move(shell);
  return c;
}

// A text variable.
inline CreateRecipeVariablePayload variable(std::string name,
                                            std::optional<std::vector<std::string>> options = std::nullopt) {
  CreateRecipeVariablePayload v;
  v.name = std::move(name);
  v.var_type = "text";
  v.options = std::move(options);
  return v;
}

inline CreateRecipePayload recipe(std::string title, std::vector<CreateRecipeCommandPayload> commands = {},
                                  std::vector<CreateRecipeVariablePayload> variables = {}) {
  CreateRecipePayload p;
  p.title = std::move(title);
  p.commands = std::move(commands);
  p.variables = std::move(variables);
  return p;
}

inline CreateWorkflowPayload workflow(std::string name, std::vector<CreateWorkflowStepPayload> steps = {}) {
  CreateWorkflowPayload p;
  p.name = std::move(name);
  p.steps = std::move(steps);
  return p;
}

}  // namespace tarnwick::builders
