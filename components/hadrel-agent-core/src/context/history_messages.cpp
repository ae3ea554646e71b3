#include <hadrel_agent_core/context/history_messages.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace history_messages_detail {

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace history_messages_detail

llm::LlmMessage tool_result_message(std::string call_id, std::string text) {
  llm::LlmMessage message;
  message.role = "tool";
  message.content = std::move(text);
  message.tool_call_id = std::move(call_id);
  return message;
}

bool starts_with_internal_context_block(std::string_view text, std::string_view source) {
  namespace d = history_messages_detail;
  const std::string_view trimmed = text_chars::trim_leading_white_space(text);
  const std::string tag = internal_context_open_tag(source);
  if (trimmed.size() < tag.size()) return false;
  if (trimmed.size() > tag.size() && d::is_continuation_byte(trimmed[tag.size()])) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (d::fold_ascii(trimmed[i]) != d::fold_ascii(tag[i])) return false;
  }
  return true;
}

namespace history_messages_detail {

// One object per element, in list order, in its stored JSON form.
template <class T>
nlohmann::ordered_json objects_array(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(items.size());
  for (const auto& item : items) {
    nlohmann::ordered_json object;
    repos::to_json(object, item);
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace history_messages_detail

std::expected<nlohmann::ordered_json, std::string> attachments_json(const std::vector<repos::Attachment>& attachments) {
  return history_messages_detail::objects_array(attachments);
}

std::expected<nlohmann::ordered_json, std::string> tool_calls_json(const std::vector<repos::ToolCall>& calls) {
  return history_messages_detail::objects_array(calls);
}

}  // namespace hadrel::agent_core
