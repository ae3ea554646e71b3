#include <hadrel_llm/history_repair.hpp>

#include <hadrel_llm/json_text.hpp>

#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace hadrel::llm {

namespace history_repair_detail {

bool has_tool_calls(const LlmMessage& message) {
  return message.role == "assistant" && message.tool_calls.has_value();
}

}  // namespace history_repair_detail

bool is_json_object_text(std::string_view text) {
  // Checked without building the value: every call of the history is checked
  // again on every request. The parser skips a byte order mark and blanks too.
  std::string_view start = text;
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  const std::size_t first = start.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && start[first] == '{' && nlohmann::json::accept(text);
}

ToolHistory normalize_tool_history(std::span<const LlmMessage> messages) {
  using history_repair_detail::has_tool_calls;
  bool clean = true;
  for (const auto& message : messages) {
    if (!has_tool_calls(message)) continue;
    for (const auto& call : *message.tool_calls) {
      if (!is_json_object_text(call.arguments)) {
        clean = false;
        break;
      }
    }
    if (!clean) break;
  }
  if (clean) return ToolHistory(messages);

  std::vector<LlmMessage> copy(messages.begin(), messages.end());
  std::unordered_set<std::size_t> removed;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!has_tool_calls(messages[i])) continue;
    const auto& calls = *messages[i].tool_calls;
    std::unordered_set<std::string> bad;
    for (const auto& call : calls) {
      if (!call.arguments.empty() && !is_json_object_text(call.arguments)) bad.insert(call.id);
    }

    nlohmann::ordered_json quarantine = nlohmann::ordered_json::array();
    for (const auto& call : calls) {
      if (!bad.contains(call.id)) continue;
      nlohmann::ordered_json results = nlohmann::ordered_json::array();
      for (std::size_t j = i + 1; j < messages.size(); ++j) {
        const auto& later = messages[j];
        // The results of a call end where the next turn of calls begins.
        if (later.role == "assistant" && later.tool_calls && !later.tool_calls->empty()) break;
        if (later.role == "tool" && later.tool_call_id && *later.tool_call_id == call.id) {
          results.push_back(later.content.value_or(std::string{}));
          removed.insert(j);
        }
      }
      nlohmann::ordered_json record = nlohmann::ordered_json::object();
      record["call_id"] = call.id;
      record["name"] = call.name;
      record["original_arguments"] = call.arguments;
      record["recorded_results"] = std::move(results);
      quarantine.push_back(std::move(record));
    }

    auto& target = copy[i];
    std::vector<LlmMessageToolCall> kept;
    for (const auto& call : calls) {
      if (bad.contains(call.id)) continue;
      kept.push_back(call);
      if (kept.back().arguments.empty()) kept.back().arguments = "{}";
    }
    if (kept.empty()) {
      target.tool_calls.reset();
    } else {
      target.tool_calls = std::move(kept);
    }
    if (!quarantine.empty()) {
      std::string text = target.content.value_or(std::string{});
      if (!text.empty()) text.push_back('\n');
      text.append(kQuarantineNotice);
      text.append(json_compact_text(quarantine));
      target.content = std::move(text);
    }
  }

  std::vector<LlmMessage> result;
  result.reserve(copy.size() - removed.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (!removed.contains(i)) result.push_back(std::move(copy[i]));
  }
  return ToolHistory(std::move(result));
}

}  // namespace hadrel::llm
