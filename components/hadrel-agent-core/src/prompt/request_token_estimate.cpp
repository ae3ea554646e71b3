#include <hadrel_agent_core/prompt/request_token_estimate.hpp>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_token_memo.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

// The request is estimated as the compact JSON text of [messages, tools]
// that llm_message_json and tool_definition_json would give, but its
// characters are counted while walking the values: copying a long history
// into JSON and writing it out every turn cost more than the request itself.
namespace request_token_estimate_detail {

using Tally = RequestTokenTally;

void count_written(Tally& tally, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // ASCII is never CJK
      ++pos;
      ++tally.other;
    } else if (is_cjk_token_char(util::next_code_point(text, pos))) {
      ++tally.cjk;
    } else {
      ++tally.other;
    }
  }
}

// A string as the JSON writer quotes it (non-ASCII kept, controls escaped).
void count_string(Tally& tally, std::string_view text) {
  if (!util::is_valid_utf8(text)) {
    // The writer's replacement of bad bytes is counted from its own output.
    count_written(tally, nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace));
    return;
  }
  tally.other += 2;
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII, most of any request, is taken a byte at a time.
    const auto byte = static_cast<unsigned char>(text[pos]);
    const char32_t cp = byte < 0x80 ? (++pos, char32_t{byte}) : util::next_code_point(text, pos);
    if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') {
      tally.other += 2;
    } else if (cp < 0x20) {
      tally.other += 6;  // \u00XX
    } else if (is_cjk_token_char(cp)) {
      ++tally.cjk;
    } else {
      ++tally.other;
    }
  }
}

// Braces or brackets and the commas between `members` entries.
void count_container(Tally& tally, std::size_t members) { tally.other += 2 + (members > 0 ? members - 1 : 0); }

// A plain ASCII member name with its quotes and colon.
void count_key(Tally& tally, std::string_view key) { tally.other += key.size() + 3; }

void count_json(Tally& tally, const nlohmann::json& value) {
  if (value.is_object()) {
    count_container(tally, value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      count_string(tally, it.key());
      ++tally.other;
      count_json(tally, it.value());
    }
  } else if (value.is_array()) {
    count_container(tally, value.size());
    for (const auto& item : value) count_json(tally, item);
  } else if (value.is_string()) {
    count_string(tally, value.get_ref<const std::string&>());
  } else {
    count_written(tally, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void count_tool_call(Tally& tally, const llm::LlmMessageToolCall& call) {
  count_container(tally, call.extras ? 4 : 3);
  count_key(tally, "id");
  count_string(tally, call.id);
  count_key(tally, "type");
  count_string(tally, call.type);
  count_key(tally, "function");
  count_container(tally, 2);
  count_key(tally, "name");
  count_string(tally, call.name);
  count_key(tally, "arguments");
  count_string(tally, call.arguments);
  if (call.extras) {
    count_key(tally, "provider_data");
    count_json(tally, *call.extras);
  }
}

void count_message(Tally& tally, const llm::LlmMessage& message) {
  const std::size_t members = 1 + (message.content ? 1 : 0) + (message.tool_calls ? 1 : 0) +
                              (message.tool_call_id ? 1 : 0) + (message.extras ? 1 : 0) + (message.is_error ? 1 : 0);
  count_container(tally, members);
  count_key(tally, "role");
  count_string(tally, message.role);
  if (message.content) {
    count_key(tally, "content");
    count_string(tally, *message.content);
  }
  if (message.tool_calls) {
    count_key(tally, "tool_calls");
    count_container(tally, message.tool_calls->size());
    for (const auto& call : *message.tool_calls) count_tool_call(tally, call);
  }
  if (message.tool_call_id) {
    count_key(tally, "tool_call_id");
    count_string(tally, *message.tool_call_id);
  }
  if (message.extras) {
    count_key(tally, "provider_data");
    count_json(tally, *message.extras);
  }
  if (message.is_error) {
    count_key(tally, "tool_is_error");
    tally.other += *message.is_error ? 4 : 5;
  }
}

void count_tool(Tally& tally, const llm::LlmToolDef& tool) {
  count_container(tally, 2);
  count_key(tally, "type");
  count_string(tally, tool.type);
  count_key(tally, "function");
  count_container(tally, 3);
  count_key(tally, "name");
  count_string(tally, tool.name);
  count_key(tally, "description");
  count_string(tally, tool.description);
  count_key(tally, "parameters");
  count_json(tally, tool.parameters);
}

}  // namespace request_token_estimate_detail

RequestTokenTally request_message_tally(const llm::LlmMessage& message) {
  RequestTokenTally tally;
  request_token_estimate_detail::count_message(tally, message);
  return tally;
}

RequestTokenTally request_tool_tally(const llm::LlmToolDef& tool) {
  RequestTokenTally tally;
  request_token_estimate_detail::count_tool(tally, tool);
  return tally;
}

std::uint64_t estimate_request_tokens_from(std::size_t message_count, RequestTokenTally messages,
                                           std::size_t tool_count, RequestTokenTally tools) {
  namespace d = request_token_estimate_detail;
  d::Tally tally;
  d::count_container(tally, 2);
  d::count_container(tally, message_count);
  d::count_container(tally, tool_count);
  tally.cjk += messages.cjk + tools.cjk;
  tally.other += messages.other + tools.other;
  return estimate_tokens_from_counts(tally.cjk, tally.other);
}

std::uint64_t estimate_request_tokens(const std::vector<llm::LlmMessage>& messages,
                                      const std::vector<llm::LlmToolDef>& tools) {
  RequestTokenTally message_sum;
  for (const auto& message : messages) message_sum += request_message_tally(message);
  RequestTokenTally tool_sum;
  for (const auto& tool : tools) tool_sum += request_tool_tally(tool);
  return estimate_request_tokens_from(messages.size(), message_sum, tools.size(), tool_sum);
}

}  // namespace hadrel::agent_core
