#include <hadrel_llm/llm_client.hpp>

#include <array>

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/chat_stream.hpp>
#include <hadrel_llm/responses_client.hpp>
#include <hadrel_llm/anthropic_request.hpp>
#include <hadrel_llm/anthropic_stream.hpp>
#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_llm/http_connection_pool.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/sse_decoder.hpp>
#include <hadrel_llm/url_memo.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace llm_client_detail {

constexpr std::size_t kProtocolMemoryCapacity = 1024;

// Which protocol worked for an endpoint, for the life of the process.
struct ProtocolMemory {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint8_t> entries;
};

ProtocolMemory& remembered_protocols() {
  static ProtocolMemory memory;
  return memory;
}

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

UpstreamResult<LlmCompletion> unavailable(std::string_view protocol) {
  return std::unexpected(UpstreamError::make(fmt::format("{} protocol is not available in this build", protocol)));
}

std::uint8_t code_of(types::ApiStyle style) { return api_style_code(style); }

LlmCallError cancelled_error() {
  LlmCallError e;
  e.kind = std::string(llm_error_kind::cancelled);
  e.message = "已中止";
  return e;
}

}  // namespace llm_client_detail

namespace lcd = llm_client_detail;

ProtocolRunners default_protocol_runners() {
  ProtocolRunners runners;
  runners.responses = [](const ProtocolCall& call) { return responses_request_stream(call); };
  runners.chat = [](const ProtocolCall& call) { return chat_completions_request_stream(call); };
  runners.anthropic = [](const ProtocolCall& call) { return send_anthropic_messages(call); };
  return runners;
}

std::string provider_endpoint_key(const Provider& provider) {
  std::string_view base = util::trim_unicode(provider.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}|{}|{}|{}", provider.id, base, util::trim_unicode(provider.model), lcd::fnv1a_hex(provider.api_key));
}

void remember_protocol(const Provider& provider, std::uint8_t code) {
  const std::string key = provider_endpoint_key(provider);
  auto& memory = lcd::remembered_protocols();
  std::lock_guard lock(memory.mutex);
  if (memory.entries.size() >= lcd::kProtocolMemoryCapacity) memory.entries.clear();
  memory.entries[key] = code;
}

std::size_t remembered_protocol_count() {
  auto& memory = lcd::remembered_protocols();
  std::lock_guard lock(memory.mutex);
  return memory.entries.size();
}

std::vector<std::uint8_t> candidate_protocols(const Provider& provider) {
  if (provider.api_style != types::ApiStyle::auto_) return {lcd::code_of(provider.api_style)};
  // Built in a fixed buffer and copied out once: growing a byte vector step by
  // step trips a false -Wstringop-overflow in g++ 12.
  std::array<std::uint8_t, 8> codes{};
  std::size_t count = 0;
  if (auto validated = parse_base_url(provider.base_url)) {
    bool anthropic = false;
    if (auto raw = raw_url_path(util::trim_unicode(provider.base_url))) {
      std::string_view path = *raw;
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      anthropic = path.ends_with("/messages");
    }
    std::string_view path = validated->path;
    std::size_t start = 0;
    while (!anthropic && start <= path.size()) {
      const std::size_t slash = path.find('/', start);
      if (path.substr(start, slash == std::string_view::npos ? path.npos : slash - start) == "anthropic") anthropic = true;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (validated->host == kAnthropicApiHost) anthropic = true;
    if (anthropic) codes[count++] = 3;
  }
  if (count == 0) {
    if (auto preset = resolve_provider_preset(provider)) {
      for (auto style : preset->api_styles) {
        const auto code = lcd::code_of(style);
        if (code != 0 && count < codes.size()) codes[count++] = code;
      }
    } else {
      codes = {1, 2, 3};
      count = 3;
    }
  }
  {
    auto& memory = lcd::remembered_protocols();
    std::lock_guard lock(memory.mutex);
    if (auto it = memory.entries.find(provider_endpoint_key(provider)); it != memory.entries.end()) {
      // The remembered protocol moves to the front; the others keep their order.
      const std::uint8_t remembered = it->second;
      for (std::size_t i = 0; i < count; ++i) {
        if (codes[i] != remembered) continue;
        for (std::size_t j = i; j > 0; --j) codes[j] = codes[j - 1];
        codes[0] = remembered;
        break;
      }
    }
  }
  return std::vector<std::uint8_t>(codes.begin(), codes.begin() + count);
}

UpstreamResult<LlmCompletion> send_anthropic_messages(const ProtocolCall& call) {
  const auto facts = endpoint_facts(call.client.urls.get(), call.provider, types::ApiStyle::anthropic);
  if (!facts->url) return std::unexpected(facts->url.error());
  const std::string& endpoint = *facts->url;
  auto built = build_anthropic_body(call.provider, call.messages, call.tools, call.options, call.wire_memo);
  if (!built) return std::unexpected(std::move(built.error()));
  const json* body = &built->body;

  const LlmTimeouts timeouts = llm_timeouts_for_provider(call.provider);
  const std::string attempt_id = open_http_attempt(call.headers, timeouts, "anthropic");
  record_requested_settings(*body);
  record_route(call.provider.id, endpoint, *body, "anthropic");

  HttpRequest request;
  request.url = endpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "text/event-stream");
  for (auto& h : request_id_header(call.headers, attempt_id)) request.headers.push_back(std::move(h));
  request.body = anthropic_body_text(*built);
  apply_request_extra_headers(request, call.headers);
  apply_provider_auth_headers(request.headers, call.provider, types::ApiStyle::anthropic, facts->preset);

  auto sent = send_http_attempt(call.client, std::move(request), timeouts, call.cancel);
  if (!sent) return std::unexpected(std::move(sent.error()));
  HttpAttemptResponse& response = *sent;
  const auto request_id = response_request_id(response.head, "request-id", "x-request-id");
  const std::uint16_t status = response.head.status;
  if (status < 200 || status > 299) {
    const auto retry_after = parse_retry_after(response.head);
    auto error_body = read_bounded_body(response, call.cancel);
    if (!error_body) return std::unexpected(std::move(error_body.error()));
    record_json_body_usage(*error_body);
    std::string message;
    if (auto m = body_error_message(*error_body)) message = std::move(*m);
    else if (!util::is_blank(*error_body)) message = *error_body;
    else message = fmt::format("HTTP {}", status);
    UpstreamError error = http_status_error(status, message, *error_body, request_id);
    return std::unexpected(attach_retry_after(std::move(error), retry_after));
  }

  LlmEventSink sink = wrap_stream_callback(response.watchdog, call.on_event);
  AnthropicStreamState state = anthropic_stream_start(call.provider, request_id);
  SseByteBudget budget = sse_limits_from_env();
  SsePendingBytes pending;
  SseDecoder decoder;
  const auto handle = [&](std::vector<SseEvent> events) -> UpstreamResult<void> {
    for (const SseEvent& event : events) {
      if (auto handled = anthropic_stream_event(state, event.event, event.data, sink); !handled) return handled;
    }
    return {};
  };
  while (!state.message_stopped) {
    ChunkWait wait = next_stream_chunk(*response.body, *response.watchdog, call.cancel);
    if (wait.kind == ChunkWait::Kind::chunk) {
      if (auto pushed = sse_budget_push(budget, pending, wait.bytes); !pushed) return std::unexpected(std::move(pushed.error()));
      record_transport_progress(wait.bytes.size());
      if (auto handled = handle(sse_decode(pending, decoder, false)); !handled) return std::unexpected(std::move(handled.error()));
      continue;
    }
    if (wait.kind == ChunkWait::Kind::end) {
      if (auto handled = handle(sse_decode(pending, decoder, true)); !handled) return std::unexpected(std::move(handled.error()));
      break;
    }
    if (wait.kind == ChunkWait::Kind::timed_out) return std::unexpected(stream_timeout_error(*response.watchdog));
    if (wait.kind == ChunkWait::Kind::cancelled) return std::unexpected(UpstreamError::make("aborted"));
    return std::unexpected(map_transport_error(wait.failure));
  }
  return anthropic_stream_finish(state, sink);
}

UpstreamResult<LlmCompletion> llm_send_request(const HttpClientConfig& client, const ProtocolRunners& runners,
                                               const Provider& provider, const std::vector<LlmMessage>& messages,
                                               const std::vector<LlmToolDef>& tools, const HeaderList& headers,
                                               const std::optional<json>& options,
                                               const util::CancellationToken& cancel, LlmEventSink& on_event,
                                               ChatWireMemo* wire_memo) {
  const auto run = [&](std::uint8_t code, LlmEventSink& sink) -> UpstreamResult<LlmCompletion> {
    const ProtocolCall call{client, provider, messages, tools, headers, options, cancel, sink, wire_memo};
    const ProtocolRunner* runner = code == 1 ? &runners.responses : code == 2 ? &runners.chat : &runners.anthropic;
    if (!*runner) return lcd::unavailable(code == 1 ? "Responses" : code == 2 ? "Chat Completions" : "Anthropic Messages");
    return (*runner)(call);
  };
  if (is_brantle_provider_id(provider)) return run(1, on_event);

  UpstreamResult<LlmCompletion> pending = std::unexpected(UpstreamError::make("没有可用的 API 协议"));
  const bool auto_style = provider.api_style == types::ApiStyle::auto_;
  for (const std::uint8_t code : candidate_protocols(provider)) {
    bool forwarded = false;
    LlmEventSink sink = [&](LlmStreamEvent event) {
      forwarded = true;
      on_event(std::move(event));
    };
    auto result = run(code, sink);
    if (result) {
      if (auto_style) remember_protocol(provider, code);
      return result;
    }
    if (auto_style && !forwarded && is_request_incompatible(result.error())) {
      mark_protocol_retry();
      pending = std::move(result);
      continue;
    }
    return result;
  }
  return pending;
}

UpstreamResult<LlmCompletion> run_collected_call(const HttpClientConfig& client, const ProtocolRunners& runners,
                                                 const LlmRequest& request, LlmEventSink& on_event) {
  auto collector = std::make_shared<AttemptCollector>();
  FinishGuard guard(collector, request.trace);
  AttemptCollectorScope scope(collector);
  auto result = llm_send_request(client, runners, request.provider, request.messages, request.tools, request.headers,
                                 request.options, request.cancel, on_event, request.wire_memo.get());
  const UpstreamError* error = result ? nullptr : &result.error();
  const std::vector<json> closed = close_http_attempts(*collector, error);
  normalize_llm_usage(guard, closed);
  if (!result && !closed.empty()) result.error().details_object()["httpAttempts"] = closed;
  return result;
}

LlmHttpClient::LlmHttpClient(HttpClientConfig config, ProtocolRunners runners)
    : config_(std::move(config)), runners_(std::move(runners)) {
  if (!config_.urls) config_.urls = std::make_shared<UrlMemo>();
}

std::optional<LlmCallError> LlmHttpClient::check_cancelled(const LlmRequest& request) {
  if (request.cancel.is_cancelled()) return lcd::cancelled_error();
  return std::nullopt;
}

std::expected<LlmCompletion, LlmCallError> LlmHttpClient::complete(LlmRequest request, LlmEventSink& on_event) {
  CallTimeLimitScope limit(request.call_time_limit);
  auto result = run_collected_call(config_, runners_, request, on_event);
  if (result) return std::move(*result);
  return std::unexpected(classify_upstream_error(result.error(), request.provider));
}

std::shared_ptr<LlmHttpClient> build_llm_http_client(ProtocolRunners runners) {
  const LlmTimeouts timeouts = llm_timeouts_from_env(LlmTimeouts{});
  HttpClientConfig config;
  config.connect_timeout_ms = timeouts.connect_timeout_ms;
  config.user_agent = "Tolvane";
  config.restrict_all_redirects = false;
  config.proxy = device::apply_configured_proxy(std::move(config.proxy));
  config.connections = shared_http_connection_pool();
  return std::make_shared<LlmHttpClient>(std::move(config), std::move(runners));
}

}  // namespace hadrel::llm
