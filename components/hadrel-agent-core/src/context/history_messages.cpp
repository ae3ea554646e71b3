#include <hadrel_agent_core/context/history_messages.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace history_messages_detail {

std::string_view trim_leading_unicode(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!util::is_unicode_white_space(util::next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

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
  const std::string_view trimmed = d::trim_leading_unicode(text);
  const std::string tag = internal_context_open_tag(source);
  if (trimmed.size() < tag.size()) return false;
  if (trimmed.size() > tag.size() && d::is_continuation_byte(trimmed[tag.size()])) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (d::fold_ascii(trimmed[i]) != d::fold_ascii(tag[i])) return false;
  }
  return true;
}

std::expected<nlohmann::ordered_json, std::string> attachments_json(const std::vector<repos::Attachment>& attachments) {
  auto out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(attachments.size());
  for (const auto& attachment : attachments) {
    nlohmann::ordered_json object;
    repos::to_json(object, attachment);
    out.push_back(std::move(object));
  }
  return out;
}

std::expected<nlohmann::ordered_json, std::string> tool_calls_json(const std::vector<repos::ToolCall>& calls) {
  auto out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(calls.size());
  for (const auto& call : calls) {
    nlohmann::ordered_json object;
    repos::to_json(object, call);
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace hadrel::agent_core
