#include <hadrel_llm/responses_stream.hpp>
#include <hadrel_llm/event_json.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/responses_tools.hpp>

#include <hadrel_util/ids.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hadrel::llm {

namespace responses_stream_detail {

using nlohmann::json;

constexpr std::string_view kNoTerminal =
    "upstream stream truncated: Responses 流在 response.completed/response.incomplete 前结束，"
    "已拒绝把部分输出当作成功；可重试本轮请求。";
constexpr std::string_view kTerminalWithoutResponse = "upstream stream malformed: Responses 终态事件缺少 response 对象。";
constexpr std::string_view kUnsoundTerminal =
    "upstream stream malformed: Responses 终态事件包含未完成或失败的响应状态，未执行本轮调用。";
constexpr std::string_view kUnfinishedToolCall = "upstream stream truncated: Responses 包含未完成的工具调用，未执行本轮调用。";

bool implicit_eof_allowed() {
  const auto value = util::env_var(kResponsesAllowImplicitEofEnv);
  if (!value) return false;
  const std::string word = util::ascii_lower(util::trim_ascii(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A JSON-escaped quoted text, as diagnostic notes write texts.
std::string quoted_text(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::optional<std::string> item_message_text(const OutputItem& item) {
  if (item.type && *item.type != "message") return std::nullopt;
  std::string text;
  if (item.content) {
    for (const auto& part : *item.content) {
      if (part.text) text += *part.text;
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

void feed_visible(ResponsesStreamState& state, std::string_view text, const LlmEventSink& on_event) {
  push_visible_text(state.splitter, state.filter, state.visible_text, text, on_event);
}

void feed_item_message_text(ResponsesStreamState& state, const OutputItem& item, const LlmEventSink& on_event) {
  if (state.text_delta_seen || !state.visible_text.empty()) return;
  if (auto text = item_message_text(item)) feed_visible(state, *text, on_event);
}

std::optional<std::string> reasoning_text(const ResponsesSsePayload& payload) {
  for (const auto* text : {&payload.delta, &payload.text, &payload.content}) {
    if (*text && !(*text)->empty()) return **text;
  }
  if (payload.part && payload.part->text && !payload.part->text->empty()) return *payload.part->text;
  if (payload.item) return output_item_reasoning_text(*payload.item);
  return std::nullopt;
}

void send_reasoning(ResponsesStreamState& state, std::string text, const LlmEventSink& on_event) {
  state.reasoning_streamed = true;
  state.pending_reasoning.reset();
  on_event(ReasoningDelta{std::move(text)});
}

UpstreamResult<void> item_rule(ResponsesStreamState& state, const ResponsesSsePayload& payload, bool done,
                               const LlmEventSink& on_event) {
  if (!payload.item) return {};
  const OutputItem& item = *payload.item;
  if (!state.reasoning_streamed) {
    if (auto text = output_item_reasoning_text(item)) {
      const std::size_t length = util::trim_unicode(*text).size();
      auto& longest = state.reasoning_lengths[payload.output_index];
      if (length > longest) {
        longest = length;
        record_progress("reasoning");
      }
      state.pending_reasoning = std::move(*text);
    }
  }
  auto hosted = responses_hosted_call_item(state.slots, item, payload.output_index, done, on_event);
  if (!hosted) return std::unexpected(hosted.error());
  if (*hosted == HostedCallOutcome::handled) return {};
  if (auto unusable = responses_unusable_call_type(item)) add_once(state.unsupported_calls, *unusable);
  if (item.type == "function_call") {
    if (auto handled = responses_function_call_item(state.slots, item, payload.output_index, done, on_event); !handled) {
      return handled;
    }
  }
  if (done) feed_item_message_text(state, item, on_event);
  return {};
}

UpstreamResult<void> terminal_rule(ResponsesStreamState& state, const std::string& type,
                                   const ResponsesSsePayload& payload, const LlmEventSink& on_event) {
  if (!payload.response) return std::unexpected(UpstreamError::make(std::string(kTerminalWithoutResponse)));
  const ResponseObject& response = *payload.response;
  const bool has_stop_reason = response.stop_reason && !response.stop_reason->empty();
  if ((response.status && *response.status != "completed" && *response.status != "incomplete") ||
      (!response.status && !has_stop_reason && !response.output)) {
    return std::unexpected(UpstreamError::make(std::string(kUnsoundTerminal)));
  }
  state.terminal_seen = true;
  static const std::set<std::string, std::less<>> kCutOffReasons{"length", "max_tokens", "content_filter",
                                                                 "max_output_tokens"};
  state.truncated = type == "response.incomplete" || response.status == "incomplete" ||
                    (response.stop_reason && kCutOffReasons.contains(*response.stop_reason));
  if (response.usage) state.usage = response.usage;

  if (has_stop_reason) {
    state.finish_reason = response.stop_reason;
  } else if (response.status == "completed") {
    state.finish_reason = "stop";
  } else if (response.status && !response.status->empty()) {
    state.finish_reason = response.status;
  } else {
    state.finish_reason.reset();
  }
  if (state.truncated) {
    std::optional<std::string> reason;
    if (response.incomplete_details && response.incomplete_details->is_object()) {
      const auto it = response.incomplete_details->find("reason");
      if (it != response.incomplete_details->end() && it->is_string()) reason = it->get<std::string>();
    }
    if (!reason && has_stop_reason) reason = response.stop_reason;
    state.finish_reason = reason.value_or("incomplete");
  }

  std::optional<std::string> collected;
  if (response.output) {
    for (const auto& item : *response.output) {
      if (!state.reasoning_streamed) {
        if (auto text = output_item_reasoning_text(item)) collected = collected ? *collected + "\n" + *text : *text;
      }
      auto hosted = responses_hosted_call_item(state.slots, item, std::nullopt, true, on_event);
      if (!hosted) return std::unexpected(hosted.error());
      if (*hosted == HostedCallOutcome::handled) continue;
      if (auto unusable = responses_unusable_call_type(item)) add_once(state.unsupported_calls, *unusable);
      feed_item_message_text(state, item, on_event);
      if (item.type == "function_call") {
        if (auto applied = responses_terminal_snapshot_call(state.slots, item, state.truncated); !applied) {
          return applied;
        }
      }
    }
  }
  if (!state.reasoning_streamed) {
    auto text = collected ? std::move(collected) : std::move(state.pending_reasoning);
    state.pending_reasoning.reset();
    if (text) on_event(ReasoningDelta{std::move(*text)});
  }
  state.done = true;
  return {};
}

bool is_ignored_type(std::string_view type) {
  static const std::set<std::string, std::less<>> kIgnored{"",
                                                           "ping",
                                                           "response.queued",
                                                           "response.created",
                                                           "response.in_progress",
                                                           "response.refusal.delta",
                                                           "response.refusal.done",
                                                           "response.content_part.added",
                                                           "response.content_part.done",
                                                           "response.output_text.annotation.added"};
  return kIgnored.contains(type);
}

bool is_reasoning_type(std::string_view type) {
  static const std::set<std::string, std::less<>> kReasoning{"thinking.delta",
                                                             "response.thinking.delta",
                                                             "response.reasoning.delta",
                                                             "response.reasoning_text.delta",
                                                             "response.reasoning_summary_text.delta",
                                                             "response.reasoning_summary_part.delta"};
  return kReasoning.contains(type);
}

}  // namespace responses_stream_detail

UpstreamResult<void> responses_stream_event(ResponsesStreamState& state, const std::optional<std::string>& event_name,
                                            const std::string& data, const LlmEventSink& on_event) {
  using namespace responses_stream_detail;
  if (state.done) return {};
  if (util::trim_ascii(data) == "[DONE]") {
    state.done = true;
    return {};
  }
  json value;
  try {
    value = parse_event_json(data);
  } catch (const json::exception& e) {
    return std::unexpected(
        UpstreamError::make(fmt::format("upstream stream malformed: invalid Responses SSE JSON: {}", e.what())));
  }
  record_reported_ids(value);
  record_reported_usage(value, event_name ? std::optional<std::string_view>(*event_name) : std::nullopt);
  if (event_name == "response.failed" || event_name == "error" || is_upstream_error_payload(value)) {
    return std::unexpected(parse_upstream_error_body(value, std::nullopt, state.request_id));
  }
  auto decoded = responses_parse_events(value);
  if (!decoded) {
    return std::unexpected(
        UpstreamError::make(fmt::format("upstream stream malformed: invalid Responses SSE event: {}", decoded.error())));
  }
  const ResponsesSsePayload& payload = *decoded;
  const std::string type = event_name ? *event_name : payload.type.value_or("");

  if (type == "response.output_text.delta") {
    if (payload.delta && !payload.delta->empty()) {
      state.text_delta_seen = true;
      feed_visible(state, *payload.delta, on_event);
    }
  } else if (type == "response.output_text.done") {
    if (!state.text_delta_seen && state.visible_text.empty() && payload.text && !payload.text->empty()) {
      feed_visible(state, *payload.text, on_event);
    }
  } else if (type == "response.output_item.added") {
    return item_rule(state, payload, false, on_event);
  } else if (type == "response.output_item.done") {
    return item_rule(state, payload, true, on_event);
  } else if (type == "response.function_call_arguments.delta") {
    return responses_argument_fragment(state.slots, payload, on_event);
  } else if (type == "response.function_call_arguments.done") {
    return responses_argument_completion(state.slots, payload, on_event);
  } else if (is_reasoning_type(type)) {
    if (auto text = reasoning_text(payload)) send_reasoning(state, std::move(*text), on_event);
  } else if (type == "response.completed" || type == "response.incomplete") {
    return terminal_rule(state, type, payload, on_event);
  } else if (!is_ignored_type(type)) {
    const std::string lower = util::ascii_lower(type);
    const bool reasoning_like = lower.find("delta") != std::string::npos &&
                                (lower.find("reasoning") != std::string::npos || lower.find("thinking") != std::string::npos);
    if (auto text = reasoning_like ? reasoning_text(payload) : std::nullopt) {
      send_reasoning(state, std::move(*text), on_event);
    } else if (type.find("_call.") == std::string::npos) {
      add_once(state.unrecognised_events, type);
    }
  }
  return {};
}

UpstreamResult<LlmCompletion> responses_stream_finish(ResponsesStreamState& state, const LlmEventSink& on_event) {
  using namespace responses_stream_detail;
  if (!state.terminal_seen && !implicit_eof_allowed()) {
    return std::unexpected(UpstreamError::make(std::string(kNoTerminal)));
  }
  if (!state.reasoning_streamed && state.pending_reasoning) {
    on_event(ReasoningDelta{std::move(*state.pending_reasoning)});
    state.pending_reasoning.reset();
  }
  flush_visible_text(state.splitter, state.filter, state.visible_text, on_event);

  std::vector<LlmToolCall> calls;
  std::set<std::string> taken_ids;
  for (const auto& [index, slot] : state.slots) {
    if (slot.id.empty() && slot.name.empty() && slot.arguments.empty()) continue;
    if (!slot.id.empty() && !taken_ids.insert(slot.id).second) continue;
    if (slot.status_incomplete || (state.truncated && !slot.status_completed)) {
      return std::unexpected(tool_arguments_incomplete_error(std::string(kUnfinishedToolCall)));
    }
    // A call without an id could not be answered on the next turn; give it one.
    std::string id = slot.id.empty() ? "call_" + util::generate_nanoid(24) : slot.id;
    calls.push_back(LlmToolCall{std::move(id), slot.name, slot.arguments, std::nullopt});
  }
  if (!state.truncated) recover_text_tool_calls(state.visible_text, calls, state.filter);
  if (auto checked = finalize_tool_call_arguments(calls); !checked) return std::unexpected(checked.error());

  std::string note = fmt::format("PARSED finish_reason={} text_len={} tool_calls={}",
                                 state.finish_reason ? "Some(" + quoted_text(*state.finish_reason) + ")" : std::string("None"),
                                 char_count(state.visible_text), calls.size());
  if (!calls.empty()) {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.name);
    note += " names=" + quoted_list(names);
  }
  if (!state.unrecognised_events.empty()) note += " UNKNOWN_EVENTS=" + quoted_list(state.unrecognised_events);
  append_attempt_note(note);

  if (!state.unsupported_calls.empty()) {
    const std::string types = quoted_list(state.unsupported_calls);
    if (util::trim_unicode(state.visible_text).empty() && calls.empty()) {
      return std::unexpected(UpstreamError::make(fmt::format(
          "上游返回了本端未支持的调用类型 {}，本轮无任何可用输出；请在客户端补充对应解析或改用其它模型。", types)));
    }
    util::write_stderr_line(fmt::format("[tolvane-llm] 丢弃了未支持的调用 item：{}", types));
  }
  on_event(Finished{state.finish_reason});
  LlmCompletion completion;
  completion.text = std::move(state.visible_text);
  completion.tool_calls = std::move(calls);
  completion.finish_reason = state.finish_reason;
  completion.usage = state.usage.value_or(LlmUsage{});
  return completion;
}

}  // namespace hadrel::llm
