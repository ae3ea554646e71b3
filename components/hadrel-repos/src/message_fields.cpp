#include <hadrel_repos/message_fields.hpp>

namespace hadrel::repos {
namespace message_fields_detail {

// Compact; invalid UTF-8 is replaced rather than thrown, so encoding cannot fail.
std::string dump_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template <class T>
std::string encode_array(const std::vector<T>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(item);
  return dump_compact(array);
}

}  // namespace message_fields_detail

std::string encode_tool_calls_json(const std::vector<ToolCall>& calls) {
  return message_fields_detail::encode_array(calls);
}

std::string encode_attachments_json(const std::vector<Attachment>& attachments) {
  return message_fields_detail::encode_array(attachments);
}

std::string encode_run_hints_json(const RunHints& hints) {
  return message_fields_detail::dump_compact(nlohmann::ordered_json(hints));
}

}  // namespace hadrel::repos
