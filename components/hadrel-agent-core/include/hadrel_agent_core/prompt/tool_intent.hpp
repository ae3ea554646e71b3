// The plain-language intent of a file tool call as a permission request shows
// it: a headline, an explanation and an optional note. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

struct ToolIntentSummary {
  std::string headline;
  std::string explanation;
  std::optional<std::string> note;
};

// `level` 0 read, 1 ordinary write, 2 needs attention; `label` names the kind
// of access when the caller knows it ("工作区外写入").
ToolIntentSummary summarize_tool_intent(std::string_view tool_name, std::string_view path, std::uint8_t level,
                                        std::optional<std::string_view> label = std::nullopt);

}  // namespace hadrel::agent_core
