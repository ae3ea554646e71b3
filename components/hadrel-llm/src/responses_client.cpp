#include <hadrel_llm/responses_client.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/provider.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/responses_stream.hpp>
#include <hadrel_llm/sse_decoder.hpp>
#include <hadrel_llm/sse_stream_loop.hpp>
#include <hadrel_llm/url_memo.hpp>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

namespace hadrel::llm {

namespace responses_client_detail {

using nlohmann::json;

// A process-wide set of endpoint keys; only grows.
struct EndpointSet {
  std::mutex mutex;
  std::unordered_set<std::string> keys;

  bool contains(const std::string& key) {
    std::lock_guard lock(mutex);
    return keys.contains(key);
  }
  void insert(const std::string& key) {
    std::lock_guard lock(mutex);
    keys.insert(key);
  }
};

EndpointSet& responses_extras_unsupported_endpoints() {
  static EndpointSet set;
  return set;
}

EndpointSet& additional_tools_unsupported_endpoints() {
  static EndpointSet set;
  return set;
}

struct GatewayHook {
  std::mutex mutex;
  GatewayResponsesUrlHook hook;
};

GatewayHook& gateway_hook() {
  static GatewayHook hook;
  return hook;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Per-call state of the request and its retries.
struct ResponsesCallState {
  bool drop_extras = false;
  bool clear_link_ids = false;
  bool extras_flag = false;
  bool additional_tools_flag = false;
};

UpstreamResult<ResponsesBody> build_body(const ProtocolCall& call, const ResponsesCallState& state) {
  // The call's own tool list unless link ids have to go (copied only then).
  std::optional<std::vector<LlmToolDef>> unlinked;
  if (state.clear_link_ids) {
    unlinked = call.tools;
    for (auto& tool : *unlinked) tool.link_id.reset();
  }
  const std::vector<LlmToolDef>& tools = unlinked ? *unlinked : call.tools;
  ResponsesRequestOptions options = responses_request_options(call.messages, tools, call.options);
  if (!responses_lift_instructions_enabled() || state.drop_extras) {
    options.instructions.reset();
    options.lift = false;
  }
  auto built = build_responses_body(call.provider.model, call.messages, tools, options, call.wire_memo);
  if (!built) return built;
  if (state.drop_extras) strip_responses_optional_keys(built->body);
  return built;
}

// Items written from kept texts never declare tools: only bodies written afresh can.
bool has_additional_tools_item(const ResponsesBody& built) {
  const json& body = built.body;
  const auto input = body.find("input");
  if (input == body.end() || !input->is_array()) return false;
  for (const auto& item : *input) {
    if (item.is_object() && item.contains("type") && item["type"] == "additional_tools") return true;
  }
  return false;
}

UpstreamResult<std::string> responses_endpoint(const Provider& provider, UrlMemo* urls) {
  if (is_brantle_provider_id(provider)) {
    auto& hook = gateway_hook();
    GatewayResponsesUrlHook fn;
    {
      std::lock_guard lock(hook.mutex);
      fn = hook.hook;
    }
    if (fn) {
      if (auto url = fn(provider)) return std::move(*url);
    }
    return gateway_responses_url();
  }
  return endpoint_facts(urls, provider, types::ApiStyle::responses)->url;
}

}  // namespace responses_client_detail

std::string responses_prompt_cache_key(std::string_view instructions) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : instructions) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("hadrel:{:016x}", hash);
}

bool responses_lift_instructions_enabled() {
  const auto value = util::env_var(kResponsesLiftInstructionsEnv);
  if (!value) return true;
  const std::string word = util::ascii_lower(util::trim_ascii(*value));
  return word != "0" && word != "no" && word != "off" && word != "false";
}

ResponsesRequestOptions responses_request_options(const std::vector<LlmMessage>& messages,
                                                  const std::vector<LlmToolDef>& tools,
                                                  const std::optional<nlohmann::json>& provider_options) {
  ResponsesRequestOptions options;
  std::string instructions;
  for (const auto& message : messages) {
    if (message.role != "system") break;
    if (!message.content) continue;
    const std::string_view text = util::trim_unicode(*message.content);
    if (text.empty()) continue;
    if (!instructions.empty()) instructions += "\n\n";
    instructions += text;
  }
  if (!instructions.empty()) {
    options.prompt_cache_key = responses_prompt_cache_key(instructions);
    options.instructions = std::move(instructions);
    options.lift = true;
  }
  if (!tools.empty()) options.parallel_tool_calls = true;
  options.provider_options = provider_options;
  return options;
}

bool set_gateway_responses_url_hook(GatewayResponsesUrlHook hook) {
  auto& slot = responses_client_detail::gateway_hook();
  std::lock_guard lock(slot.mutex);
  if (slot.hook) return false;
  slot.hook = std::move(hook);
  return true;
}

bool responses_extras_unsupported(const Provider& provider) {
  return responses_client_detail::responses_extras_unsupported_endpoints().contains(provider_endpoint_key(provider));
}

bool responses_additional_tools_unsupported(const Provider& provider) {
  return responses_client_detail::additional_tools_unsupported_endpoints().contains(provider_endpoint_key(provider));
}

UpstreamResult<LlmCompletion> responses_request_stream(const ProtocolCall& call) {
  using namespace responses_client_detail;
  const Provider& provider = call.provider;
  auto endpoint = responses_endpoint(provider, call.client.urls.get());
  if (!endpoint) return std::unexpected(endpoint.error());

  const std::string endpoint_key = provider_endpoint_key(provider);
  ResponsesCallState state;
  state.drop_extras = responses_extras_unsupported_endpoints().contains(endpoint_key);
  state.clear_link_ids = additional_tools_unsupported_endpoints().contains(endpoint_key);
  auto built = build_body(call, state);
  if (!built) return std::unexpected(built.error());
  const json* body = &built->body;
  state.extras_flag = body->contains("prompt_cache_key") || body->contains("parallel_tool_calls") ||
                      body->contains("instructions");
  state.additional_tools_flag = has_additional_tools_item(*built);
  const LlmTimeouts timeouts = llm_timeouts_for_provider(provider);

  for (;;) {
    const std::string attempt_id = open_http_attempt(call.headers, timeouts, endpoint_wire_label(*endpoint));
    record_requested_settings(*body);
    record_route(provider.id, *endpoint, *body, "responses");

    HttpRequest request;
    request.url = *endpoint;
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "text/event-stream");
    for (auto& header : request_id_header(call.headers, attempt_id)) request.headers.push_back(std::move(header));
    request.body = responses_body_text(*built);
    apply_provider_auth_headers(request.headers, provider, types::ApiStyle::responses);
    apply_request_extra_headers(request, call.headers);

    auto response = send_http_attempt(call.client, std::move(request), timeouts, call.cancel);
    if (!response) return std::unexpected(response.error());
    const auto request_id = response_request_id(response->head, "x-request-id", "request-id");
    const std::uint16_t status = response->head.status;

    if (status >= 200 && status <= 299) {
      if (is_json_content_type(response->head)) return std::unexpected(json_answer_error(*response, call.cancel));
      ResponsesStreamState stream;
      stream.request_id = request_id;
      const LlmEventSink sink = wrap_stream_callback(response->watchdog, call.on_event);
      auto read = read_sse_events(*response, call.cancel, [&](const SseEvent& event) -> UpstreamResult<bool> {
        if (auto handled = responses_stream_event(stream, event.event, event.data, sink); !handled) {
          return std::unexpected(handled.error());
        }
        return stream.done;
      });
      if (!read) return std::unexpected(read.error());
      return responses_stream_finish(stream, sink);
    }

    const auto retry_after = parse_retry_after(response->head);
    auto error_body = read_bounded_body(*response, call.cancel);
    if (!error_body) return std::unexpected(error_body.error());
    std::string message = body_error_message(*error_body).value_or(*error_body);
    if (message.empty()) message = fmt::format("HTTP {}", status);
    message = redact_api_key(message, provider.api_key);
    const std::string match = util::ascii_lower(message + "\n" + *error_body);
    const bool rejectable_status = status == 400 || status == 422;

    if (rejectable_status && state.additional_tools_flag && match.find("additional_tools") != std::string::npos &&
        contains_any(match, {"unknown", "unexpected", "unrecognized", "unsupported", "invalid", "extra_forbidden"})) {
      additional_tools_unsupported_endpoints().insert(endpoint_key);
      state.additional_tools_flag = false;
      state.clear_link_ids = true;
      auto rebuilt = build_body(call, state);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      *built = std::move(*rebuilt);
      util::write_stderr_line(fmt::format(
          "[tolvane-llm] provider={} model={} 不支持 Responses additional_tools，已回退完整顶层工具表并重试一次",
          one_line_diagnostic_text(provider.id, provider.api_key), one_line_diagnostic_text(provider.model, provider.api_key)));
      append_attempt_note(fmt::format("HTTP_RETRY status={} reason=additional_tools_unsupported", status));
      mark_protocol_retry();
      continue;
    }
    if (rejectable_status && state.extras_flag &&
        contains_any(match, {"prompt_cache_key", "parallel_tool_calls", "\"instructions\""}) &&
        contains_any(match, {"unknown", "unexpected", "unrecognized", "extra field", "extra_forbidden",
                             "additional properties"})) {
      responses_extras_unsupported_endpoints().insert(endpoint_key);
      state.extras_flag = false;
      state.drop_extras = true;
      auto rebuilt = build_body(call, state);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      *built = std::move(*rebuilt);
      util::write_stderr_line(fmt::format(
          "[tolvane-llm] provider={} model={} 不识别 Responses 可选字段，已对该能力键降级后重试一次",
          one_line_diagnostic_text(provider.id, provider.api_key), one_line_diagnostic_text(provider.model, provider.api_key)));
      append_attempt_note(fmt::format("HTTP_RETRY status={} reason=responses_extras_unsupported", status));
      mark_protocol_retry();
      continue;
    }
    return std::unexpected(attach_retry_after(
        http_status_error(status, message, redact_api_key(*error_body, provider.api_key), request_id), retry_after));
  }
}

}  // namespace hadrel::llm
