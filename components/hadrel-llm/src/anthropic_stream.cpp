#include <hadrel_llm/anthropic_stream.hpp>
#include <hadrel_llm/event_json.hpp>

#include <set>

#include <hadrel_llm/anthropic_request.hpp>
#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/http_attempt.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace anthropic_stream_detail {

UpstreamError malformed(std::string_view what) {
  return UpstreamError::make(std::string("upstream stream malformed: ") + std::string(what));
}

std::string normalize_stop_reason(const std::string& reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_calls";
  return reason;
}

std::optional<std::uint64_t> block_index(const json& data) {
  auto it = data.find("index");
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string string_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void append_to_block(json& block, const char* key, const std::string& text) {
  auto it = block.find(key);
  if (it != block.end() && it->is_string()) it->get_ref<std::string&>() += text;
  else block[key] = text;
}

const json* delta_string(const json& delta, const char* key) {
  auto it = delta.find(key);
  return it != delta.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace anthropic_stream_detail

namespace asd = anthropic_stream_detail;

AnthropicStreamState anthropic_stream_start(const Provider& provider, std::optional<std::string> request_id) {
  AnthropicStreamState state;
  state.replay_scope = anthropic_replay_scope(provider);
  state.request_id = std::move(request_id);
  return state;
}

UpstreamResult<void> anthropic_stream_event(AnthropicStreamState& state, const std::optional<std::string>& event_name,
                                            const std::string& data_text, LlmEventSink& on_event) {
  json data = parse_event_json_or_discarded(data_text);
  if (data.is_discarded()) return std::unexpected(asd::malformed("Anthropic SSE JSON 无效"));
  record_reported_ids(data);
  record_reported_usage(data, event_name ? std::optional<std::string_view>(*event_name) : std::nullopt);

  std::string type = event_name.value_or("");
  if (data.is_object()) {
    if (auto it = data.find("type"); it != data.end() && it->is_string()) type = it->get<std::string>();
  }
  if (type == "error" || (data.is_object() && data.contains("error")))
    return std::unexpected(parse_upstream_error_body(data, std::nullopt, state.request_id));
  if (type == "ping") return {};
  if (state.message_stopped) return std::unexpected(asd::malformed("message_stop 后仍收到消息事件"));
  if (type == "message_start") {
    const json::json_pointer ptr("/message/type");
    const bool valid = data.is_object() && data.contains(ptr) && data.at(ptr) == "message";
    if (state.message_started || !valid) return std::unexpected(asd::malformed("无效 message_start"));
    state.message_started = true;
    const json::json_pointer usage_ptr("/message/usage");
    if (data.contains(usage_ptr)) anthropic_merge_usage(state.usage, data.at(usage_ptr));
    return {};
  }
  if (!state.message_started) return std::unexpected(asd::malformed("缺少 message_start"));
  if (type == "message_delta") {
    const json::json_pointer ptr("/delta/stop_reason");
    if (data.contains(ptr) && data.at(ptr).is_string())
      state.stop_reason = asd::normalize_stop_reason(data.at(ptr).get<std::string>());
    if (auto it = data.find("usage"); it != data.end()) anthropic_merge_usage(state.usage, *it);
    return {};
  }
  if (type == "message_stop") {
    bool all_stopped = true;
    for (const auto& [index, block] : state.blocks) all_stopped = all_stopped && block.stopped;
    if (!state.stop_reason || !all_stopped)
      return std::unexpected(UpstreamError::make("upstream stream truncated: Anthropic 缺少 stop_reason 或内容块终态"));
    state.message_stopped = true;
    return {};
  }
  if (type == "content_block_start") {
    const auto index = asd::block_index(data);
    if (!index) return std::unexpected(asd::malformed("content block 缺少 index"));
    if (state.blocks.contains(*index)) return std::unexpected(asd::malformed("content block index 重复"));
    const json content = data.contains("content_block") ? data["content_block"] : json::object();
    AnthropicBlock block;
    block.type = asd::string_field(content, "type");
    block.id = asd::string_field(content, "id");
    block.name = asd::string_field(content, "name");
    if (content.is_object() && content.contains("input")) block.start_input = content["input"];
    block.block = content;
    if (block.type == "text") {
      const std::string text = asd::string_field(content, "text");
      if (!text.empty()) {
        state.visible_text += text;
        on_event(TextDelta{text});
      }
    } else if (block.type == "tool_use") {
      if (block.id.empty() || block.name.empty()) return std::unexpected(asd::malformed("tool_use 缺少 id/name"));
      on_event(ToolCallStart{block.id, block.name, *index});
    } else if (block.type == "thinking") {
      const std::string thinking = asd::string_field(content, "thinking");
      if (!thinking.empty()) on_event(ReasoningDelta{thinking});
    } else if (block.type != "redacted_thinking") {
      return std::unexpected(asd::malformed("不支持的 Anthropic 内容块: " + block.type));
    }
    state.blocks.emplace(*index, std::move(block));
    return {};
  }
  if (type == "content_block_delta" || type == "content_block_stop") {
    const auto index = asd::block_index(data);
    if (!index) return std::unexpected(asd::malformed("content block 缺少 index"));
    auto it = state.blocks.find(*index);
    if (it == state.blocks.end() || it->second.stopped)
      return std::unexpected(asd::malformed("content block 未开始或已结束"));
    AnthropicBlock& block = it->second;
    if (type == "content_block_stop") {
      block.stopped = true;
      return {};
    }
    const json delta = data.contains("delta") ? data["delta"] : json::object();
    const std::string delta_type = asd::string_field(delta, "type");
    if (delta_type == "text_delta" && block.type == "text") {
      const json* text = delta.is_object() ? asd::delta_string(delta, "text") : nullptr;
      if (!text) return std::unexpected(asd::malformed("text_delta 缺少 text"));
      const std::string t = text->get<std::string>();
      state.visible_text += t;
      asd::append_to_block(block.block, "text", t);
      on_event(TextDelta{t});
    } else if (delta_type == "thinking_delta" && block.type == "thinking") {
      const json* thinking = delta.is_object() ? asd::delta_string(delta, "thinking") : nullptr;
      if (!thinking) return std::unexpected(asd::malformed("thinking_delta 缺少 thinking"));
      const std::string t = thinking->get<std::string>();
      asd::append_to_block(block.block, "thinking", t);
      on_event(ReasoningDelta{t});
    } else if (delta_type == "signature_delta" && block.type == "thinking") {
      const json* signature = delta.is_object() ? asd::delta_string(delta, "signature") : nullptr;
      if (!signature) return std::unexpected(asd::malformed("signature_delta 缺少 signature"));
      asd::append_to_block(block.block, "signature", signature->get<std::string>());
    } else if (delta_type == "input_json_delta" && block.type == "tool_use") {
      const json* partial = delta.is_object() ? asd::delta_string(delta, "partial_json") : nullptr;
      if (!partial) return std::unexpected(asd::malformed("input_json_delta 缺少 partial_json"));
      const std::string t = partial->get<std::string>();
      block.input_json += t;
      on_event(ToolCallArgumentsDelta{t, *index});
    } else if (delta_type == "citations_delta" && block.type == "text") {
      // Citations are not carried.
    } else {
      return std::unexpected(asd::malformed("内容增量与块类型不一致"));
    }
    return {};
  }
  return {};
}

UpstreamResult<LlmCompletion> anthropic_stream_finish(AnthropicStreamState& state, LlmEventSink& on_event) {
  if (!state.message_stopped) return std::unexpected(UpstreamError::make("upstream stream truncated: Anthropic 缺少 message_stop"));
  LlmCompletion completion;
  json thinking = json::array();
  if (!state.blocks.empty()) {
    json blocks = json::array();
    for (const auto& [index, block] : state.blocks) {
      if (block.type == "tool_use") blocks.push_back(json{{"type", "tool_use"}, {"id", block.id}});
      else blocks.push_back(block.block);
      if (block.type == "thinking" || block.type == "redacted_thinking") thinking.push_back(block.block);
    }
    completion.extras = json{{"protocol", "anthropic"}, {"scope", state.replay_scope}, {"blocks", std::move(blocks)}};
  }
  std::set<std::string> seen;
  for (const auto& [index, block] : state.blocks) {
    if (block.type != "tool_use") continue;
    if (!seen.insert(block.id).second) return std::unexpected(UpstreamError::make("Anthropic 工具调用 ID 重复"));
    if (state.stop_reason != "tool_calls")
      return std::unexpected(tool_arguments_incomplete_error("upstream stream truncated: 工具调用没有 tool_use 终态"));
    json input = block.start_input;
    if (!block.input_json.empty()) {
      input = json::parse(block.input_json, nullptr, false);
      if (input.is_discarded())
        return std::unexpected(tool_arguments_incomplete_error("upstream stream malformed: 工具 JSON 参数不完整"));
    }
    if (!input.is_object())
      return std::unexpected(tool_arguments_incomplete_error("upstream stream malformed: 工具参数不是 JSON 对象"));
    completion.tool_calls.push_back(
        LlmToolCall{block.id, block.name, input.dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt});
  }
  if (state.stop_reason == "tool_calls" && completion.tool_calls.empty())
    return std::unexpected(tool_arguments_incomplete_error("upstream stream malformed: tool_use 终态缺少工具调用"));
  if (!thinking.empty() && !completion.tool_calls.empty())
    completion.tool_calls.front().extras = json{{"scope", state.replay_scope}, {"anthropicThinking", std::move(thinking)}};
  completion.usage = anthropic_usage_result(state.usage);
  completion.text = state.visible_text;
  completion.finish_reason = state.stop_reason;
  on_event(Finished{state.stop_reason});
  return completion;
}

}  // namespace hadrel::llm
