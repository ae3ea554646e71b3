#include <hadrel_agent_core/prompt/tool_intent.hpp>

#include <fmt/format.h>

namespace hadrel::agent_core {

ToolIntentSummary summarize_tool_intent(std::string_view tool_name, std::string_view path, std::uint8_t level,
                                        std::optional<std::string_view> label) {
  ToolIntentSummary summary;
  std::string_view verb = tool_name == "apply_edit" ? "修改文件" : "写入文件";
  if (label) {
    summary.headline = fmt::format("{}：{}", *label, path);
  } else {
    summary.headline = fmt::format("{}：{}", verb, path);
  }
  summary.explanation = fmt::format("{} 将{} {}。", tool_name, verb, path);
  if (level >= 2) summary.note = std::string("该操作需要确认");
  return summary;
}

}  // namespace hadrel::agent_core
