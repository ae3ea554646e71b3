#include <hadrel_llm/chat_stream.hpp>
#include <hadrel_llm/event_json.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/sse_decoder.hpp>
#include <hadrel_llm/sse_stream_loop.hpp>
#include <hadrel_llm/url_memo.hpp>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <atomic>

#include <fmt/format.h>

namespace hadrel::llm {

namespace chat_stream_detail {

using nlohmann::json;

constexpr std::string_view kOutputAfterFinish =
    "upstream stream malformed: Chat 主候选终态之后出现新输出或冲突终态，未执行本轮调用。";
constexpr std::string_view kBadArgumentFragment =
    "upstream stream malformed: Chat 工具参数类型无效或完整参数后又收到增量，未执行本轮调用。";
constexpr std::string_view kNoFinishReason =
    "upstream stream truncated: Chat 流在 finish_reason 前结束，未执行部分工具调用。";
constexpr std::string_view kToolCallsCutOff = "upstream stream truncated: Chat 工具调用未完成，未执行本轮调用。";
constexpr std::size_t kErrorMessageMaxBytes = 800;

// Once per process: the note that a server did not know "stream_options".
std::atomic<bool> stream_options_line_written{false};

bool is_cut_off_finish(const std::optional<std::string>& reason) {
  return reason && (*reason == "length" || *reason == "max_tokens" || *reason == "content_filter");
}

bool non_empty_string(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool non_empty_array(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

std::optional<std::string> finish_reason_of(const json& element) {
  const auto it = element.find("finish_reason");
  if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool is_main_candidate(const json& element) {
  if (!element.is_object()) return false;
  const auto index = element.find("index");
  if (index == element.end()) return true;
  return index->is_number_integer() && index->get<std::int64_t>() == 0;
}

void handle_reasoning(ChatStreamState& state, const json& delta, const LlmEventSink& on_event) {
  std::string text;
  auto reasoning = delta.find("reasoning_content");
  if (reasoning == delta.end()) reasoning = delta.find("reasoning");
  if (reasoning != delta.end() && reasoning->is_string()) text = reasoning->get<std::string>();
  const auto details = delta.find("reasoning_details");
  const bool has_details = details != delta.end() && details->is_array();
  if (has_details) {
    for (const auto& detail : *details) state.reasoning_details.push_back(detail);
  }
  if (text.empty() && has_details) {
    for (const auto& detail : *details) {
      if (!detail.is_object()) continue;
      const auto type = detail.find("type");
      if (type != detail.end() && type->is_string() && *type == "reasoning.encrypted") continue;
      if (const auto t = detail.find("text"); t != detail.end() && t->is_string()) {
        text += t->get_ref<const std::string&>();
      } else if (const auto s = detail.find("summary"); s != detail.end() && s->is_string()) {
        text += s->get_ref<const std::string&>();
      }
    }
  }
  if (text.empty()) return;
  state.reasoning += text;
  on_event(ReasoningDelta{std::move(text)});
}

UpstreamResult<void> handle_tool_fragment(ChatStreamState& state, const json& entry, const LlmEventSink& on_event) {
  std::uint64_t index = 0;
  if (entry.is_object()) {
    const auto it = entry.find("index");
    if (it != entry.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      index = it->get<std::uint64_t>();
    }
  }
  if (!state.slots.contains(index)) {
    if (auto limit = check_tool_call_slot_limit(state.slots.size()); !limit) return limit;
  }
  ToolCallSlot& slot = slot_entry(state.slots, index);
  if (!entry.is_object()) {
    slot_announce_start(index, slot, on_event);
    return {};
  }
  if (const auto id = entry.find("id"); id != entry.end() && id->is_string()) {
    if (auto set = slot_set_identity(slot, id->get_ref<const std::string&>(), std::nullopt); !set) return set;
  }
  const auto function = entry.find("function");
  if (function == entry.end()) {
    slot_announce_start(index, slot, on_event);
    return {};
  }
  if (function->is_object()) {
    if (const auto name = function->find("name"); name != function->end() && name->is_string()) {
      if (auto set = slot_set_name(slot, name->get_ref<const std::string&>()); !set) return set;
    }
  }
  slot_announce_start(index, slot, on_event);
  if (!function->is_object()) return {};
  const auto arguments = function->find("arguments");
  if (arguments == function->end() || arguments->is_null()) return {};
  const auto refuse = [] { return std::unexpected(tool_arguments_incomplete_error(std::string(kBadArgumentFragment))); };
  if (arguments->is_string()) {
    const auto& text = arguments->get_ref<const std::string&>();
    if (text.empty()) return {};
    if (slot.argument_mode == kArgumentsFinal) return refuse();
    slot.arguments += text;
    slot.argument_mode = kArgumentsFragments;
    on_event(ToolCallArgumentsDelta{text, index});
    return {};
  }
  if (arguments->is_object()) {
    if (!slot.arguments.empty()) return refuse();
    slot.arguments = json_compact_text(*arguments);
    slot.argument_mode = kArgumentsFinal;
    on_event(ToolCallArgumentsDelta{slot.arguments, index});
    return {};
  }
  return refuse();
}

UpstreamResult<void> handle_candidate(ChatStreamState& state, const json& element, const LlmEventSink& on_event) {
  if (!is_main_candidate(element)) return {};
  const auto finish = finish_reason_of(element);
  const auto delta_it = element.find("delta");
  const json empty_delta = nullptr;
  const json& delta = delta_it == element.end() ? empty_delta : *delta_it;

  if (state.finish_reason) {
    const bool adds_output =
        delta.is_object() &&
        (non_empty_string(delta, "content") || non_empty_string(delta, "reasoning_content") ||
         non_empty_string(delta, "reasoning") || non_empty_array(delta, "reasoning_details") ||
         non_empty_array(delta, "tool_calls") || (delta.contains("function_call") && !delta["function_call"].is_null()));
    if (adds_output || (finish && *finish != *state.finish_reason)) {
      return std::unexpected(UpstreamError::make(std::string(kOutputAfterFinish)));
    }
    return {};
  }
  if (finish) state.finish_reason = finish;
  if (!delta.is_object()) return {};

  handle_reasoning(state, delta, on_event);
  if (non_empty_string(delta, "content")) {
    push_visible_text(state.splitter, state.filter, state.content, delta["content"].get_ref<const std::string&>(),
                      on_event);
  }
  if (non_empty_array(delta, "tool_calls")) {
    for (const auto& entry : delta["tool_calls"]) {
      if (auto handled = handle_tool_fragment(state, entry, on_event); !handled) return handled;
    }
  }
  return {};
}

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back off to the start of a character (a byte that is not a continuation byte).
  while (cut > 0 && max_bytes - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace chat_stream_detail

ChatStreamState chat_stream_start(const Provider& provider, std::optional<std::string> request_id) {
  ChatStreamState state;
  state.reasoning_scope = chat_reasoning_scope(provider);
  state.request_id = std::move(request_id);
  return state;
}

UpstreamResult<void> chat_stream_event(ChatStreamState& state, const std::optional<std::string>& event_name,
                                       const std::string& data, const LlmEventSink& on_event) {
  using namespace chat_stream_detail;
  if (state.done) return {};
  if (util::trim_ascii(data) == "[DONE]") {
    mark_terminal_seen();
    state.done = true;
    return {};
  }
  json value;
  try {
    value = parse_event_json(data);
  } catch (const json::exception& e) {
    return std::unexpected(UpstreamError::make(fmt::format("upstream stream malformed: invalid Chat SSE JSON: {}", e.what())));
  }
  if (event_name == "error" || is_upstream_error_payload(value)) {
    return std::unexpected(parse_upstream_error_body(value, std::nullopt, state.request_id));
  }
  record_reported_ids(value);
  if (value.is_object()) {
    if (const auto usage = value.find("usage"); usage != value.end()) {
      LlmUsage reading = read_usage_counters(*usage);
      if (!reading.empty()) {
        if (state.usage) {
          merge_llm_usage(*state.usage, reading);
        } else {
          state.usage = reading;
        }
      }
    }
  }
  record_reported_usage(value, event_name ? std::optional<std::string_view>(*event_name) : std::nullopt);
  if (!value.is_object()) return {};
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array()) return {};
  for (const auto& element : *choices) {
    if (auto handled = handle_candidate(state, element, on_event); !handled) return handled;
  }
  return {};
}

UpstreamResult<LlmCompletion> chat_stream_finish(ChatStreamState& state, const LlmEventSink& on_event) {
  using namespace chat_stream_detail;
  if (!state.finish_reason) return std::unexpected(UpstreamError::make(std::string(kNoFinishReason)));
  const bool cut_off = is_cut_off_finish(state.finish_reason);
  if (cut_off && !state.slots.empty()) {
    return std::unexpected(tool_arguments_incomplete_error(std::string(kToolCallsCutOff)));
  }
  flush_visible_text(state.splitter, state.filter, state.content, on_event);

  std::vector<LlmToolCall> calls;
  for (const auto& [index, slot] : state.slots) {
    if (slot.name.empty() && slot.arguments.empty()) continue;
    calls.push_back(LlmToolCall{slot.id.empty() ? fmt::format("call_{}", index) : slot.id, slot.name,
                                slot.arguments, std::nullopt});
  }
  if (!cut_off) recover_text_tool_calls(state.content, calls, state.filter);
  if (auto checked = finalize_tool_call_arguments(calls); !checked) return std::unexpected(checked.error());

  on_event(Finished{state.finish_reason});

  LlmCompletion completion;
  if (!state.reasoning.empty() || !state.reasoning_details.empty()) {
    json extras = json::object();
    extras["protocol"] = "chat";
    extras["scope"] = state.reasoning_scope;
    if (!state.reasoning.empty()) extras["reasoningContent"] = state.reasoning;
    if (!state.reasoning_details.empty()) extras["reasoningDetails"] = state.reasoning_details;
    completion.extras = std::move(extras);
  }
  completion.text = std::move(state.content);
  completion.tool_calls = std::move(calls);
  completion.finish_reason = state.finish_reason;
  completion.usage = state.usage.value_or(LlmUsage{});
  return completion;
}

std::string chat_error_message(std::uint16_t status, std::string_view body, std::string_view provider_name) {
  if (auto message = body_error_message(body)) return std::move(*message);
  if (!body.empty()) return chat_stream_detail::cut_at_char_boundary(body, chat_stream_detail::kErrorMessageMaxBytes);
  return fmt::format("HTTP {} empty body from chat/completions (provider={})", status, provider_name);
}

UpstreamResult<LlmCompletion> chat_completions_request_stream(const ProtocolCall& call) {
  const Provider& provider = call.provider;
  const HeaderList& headers = call.headers;
  const util::CancellationToken& cancel = call.cancel;
  using namespace chat_stream_detail;
  const auto facts = endpoint_facts(call.client.urls.get(), provider, types::ApiStyle::chat);
  if (!facts->url) return std::unexpected(facts->url.error());
  const std::string& endpoint = *facts->url;
  auto built = build_chat_body(provider, call.messages, call.tools, call.options, call.wire_memo, facts.get());
  if (!built) return std::unexpected(built.error());
  nlohmann::json* body = &built->body;
  const LlmTimeouts timeouts = llm_timeouts_for_provider(provider);
  bool stream_options = body->contains("stream_options");

  for (;;) {
    const std::string attempt_id = open_http_attempt(headers, timeouts, facts->wire_label);
    record_requested_settings(*body);
    record_route(provider.id, endpoint, *body, "chat");

    HttpRequest request;
    request.url = endpoint;
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "text/event-stream");
    for (auto& header : request_id_header(headers, attempt_id)) request.headers.push_back(std::move(header));
    request.body = chat_body_text(*built);
    apply_provider_auth_headers(request.headers, provider, types::ApiStyle::chat, facts->preset);
    apply_request_extra_headers(request, headers);

    auto response = send_http_attempt(call.client, std::move(request), timeouts, cancel);
    if (!response) return std::unexpected(response.error());
    const auto request_id = response_request_id(response->head, "x-request-id", "request-id");
    const std::uint16_t status = response->head.status;

    if (status >= 200 && status <= 299) {
      if (is_json_content_type(response->head)) return std::unexpected(json_answer_error(*response, cancel));
      ChatStreamState state = chat_stream_start(provider, request_id);
      const LlmEventSink sink = wrap_stream_callback(response->watchdog, call.on_event);
      auto read = read_sse_events(*response, cancel, [&](const SseEvent& event) -> UpstreamResult<bool> {
        if (auto handled = chat_stream_event(state, event.event, event.data, sink); !handled) {
          return std::unexpected(handled.error());
        }
        return state.done;
      });
      if (!read) return std::unexpected(read.error());
      return chat_stream_finish(state, sink);
    }

    const auto retry_after = parse_retry_after(response->head);
    auto error_body = read_bounded_body(*response, cancel);
    if (!error_body) return std::unexpected(error_body.error());
    const std::string message = redact_api_key(chat_error_message(status, *error_body, provider.name), provider.api_key);
    const std::string match = util::ascii_lower(message + "\n" + *error_body);

    if (stream_options && status == 400 && match.find("stream_options") != std::string::npos) {
      record_json_body_usage(*error_body);
      stream_options = false;
      if (!stream_options_line_written.exchange(true)) {
        util::write_stderr_line("[tolvane-llm] 上游不识别 stream_options，已去掉该字段后重试一次");
      }
      body->erase("stream_options");
      append_attempt_note(fmt::format("HTTP_RETRY status={} reason=stream_options_unsupported", status));
      mark_protocol_retry();
      continue;
    }

    util::write_stderr_line(fmt::format(
        "[tolvane-llm] chat/completions non-success status={} provider={} model={} message={}", status,
        one_line_diagnostic_text(provider.name, provider.api_key), one_line_diagnostic_text(provider.model, provider.api_key),
        one_line_diagnostic_text(message, provider.api_key)));
    return std::unexpected(attach_retry_after(
        http_status_error(status, message, redact_api_key(*error_body, provider.api_key), request_id), retry_after));
  }
}

}  // namespace hadrel::llm
