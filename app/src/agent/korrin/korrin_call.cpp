#include <hadrel_lib/agent/korrin/korrin_call.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/task_spawner.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_korrin {
namespace korrin_call_detail {

constexpr std::uint64_t kMaxRetryAfterSeconds = 5;
constexpr std::uint32_t kMaxAttempts = 3;
constexpr std::chrono::milliseconds kBackOffStep{400};

// A transport failure: the text with its causes, cut to 300 bytes at a character boundary.
KorrinError transport_error(const llm::UpstreamError& error) {
  std::string message = error.message;
  if (message.size() > 300) {
    std::size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
  }
  bool retryable = false;
  if (error.details && error.details->is_object()) {
    const auto& d = *error.details;
    if (d.value("exitReason", "") == "connect_error") retryable = true;
    if (auto phase = d.find("timeoutPhase"); phase != d.end() && !phase->is_null()) retryable = true;
  }
  return KorrinError{std::move(message), error.status, retryable};
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"';
  });
}

// The client identification of requests to the maker's own service host.
void apply_service_client_headers(KorrinHeaders& headers, std::string_view url) {
  auto target = korrin_url_parts(url);
  auto service = korrin_url_parts(types::kServiceRoot);
  if (!target || !service || (target->scheme != "http" && target->scheme != "https")) return;
  if (target->host != service->host) return;
  headers.emplace_back("X-T-Language", llm::client_language_code(std::nullopt));
  headers.emplace_back("X-T-Version", llm::client_version_text());
}

std::expected<KorrinHttpReply, KorrinError> blocking_post(const KorrinHttpRequest& request,
                                                          const util::CancellationToken& cancel) {
  llm::HttpClientConfig config;
  config.connect_timeout_ms = static_cast<std::uint64_t>(kKorrinDecisionBound.count());
  llm::HttpRequest http;
  http.method = "POST";
  http.url = request.url;
  http.headers = request.headers;
  http.body = request.body;
  llm::LlmTimeouts timeouts;
  timeouts.connect_timeout_ms = config.connect_timeout_ms;
  timeouts.request_header_timeout_ms = config.connect_timeout_ms;
  timeouts.stream_idle_ms = config.connect_timeout_ms;
  auto sent = llm::send_http_attempt(config, std::move(http), timeouts, cancel);
  if (!sent) return std::unexpected(transport_error(sent.error()));
  KorrinHttpReply reply;
  reply.status = sent->head.status;
  reply.retry_after = sent->head.header("retry-after");
  auto body = llm::read_bounded_body(*sent, cancel);
  if (body) reply.body = std::move(*body);
  return reply;
}

class CurlKorrinHttp final : public KorrinHttp {
 public:
  boost::asio::awaitable<std::expected<KorrinHttpReply, KorrinError>> post(KorrinHttpRequest request) override {
    using Result = std::expected<KorrinHttpReply, KorrinError>;
    util::CancellationToken cancel;
    auto pool = util::task_runtime_handle().blocking_executor();
    auto start = [pool, request = std::move(request), cancel](auto handler) mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([cancel](boost::asio::cancellation_type) { cancel.cancel(); });
      // The caller's executor is kept busy until the answer is back on it.
      auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
      boost::asio::post(pool, [handler = std::move(handler), request = std::move(request), cancel, slot,
                               home = std::move(home)]() mutable {
        Result result = blocking_post(request, cancel);
        auto executor = home.get_executor();
        boost::asio::dispatch(executor, [handler = std::move(handler), result = std::move(result), slot,
                                         home = std::move(home)]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(handler)(std::move(result));
        });
      });
    };
    // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto posting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
        std::move(start), boost::asio::use_awaitable);
    co_return co_await std::move(posting);
  }
};

// One attempt over HTTP, with the Retry-After wait of a 429 or 529 inside it.
boost::asio::awaitable<std::expected<KorrinResponse, KorrinError>> http_attempt(const KorrinClient& client,
                                                                               const KorrinRequest& request,
                                                                               const std::optional<std::string>& key) {
  KorrinHttpRequest http;
  http.url = korrin_endpoint_url(client.base_url);
  auto body = korrin_request_body(request, client.max_len);
  if (!body) co_return std::unexpected(KorrinError{std::string(kSerialiseFailurePrefix) + body.error(), std::nullopt, false});
  http.body = std::move(*body);
  http.headers.emplace_back("Content-Type", "application/json");
  if (key && !util::is_blank(*key)) http.headers.emplace_back("Idempotency-Key", std::string(util::trim_unicode(*key)));
  if (client.api_key && !util::is_blank(*client.api_key)) {
    const std::string secret(util::trim_unicode(*client.api_key));
    http.headers.emplace_back("Authorization", "Bearer " + secret);
    if (client.gateway_origin) http.headers.emplace_back(std::string(llm::kVelmoraKeyHeader), secret);
  }
  if (client.header_provider) {
    for (auto& [name, value] : client.header_provider()) {
      if (!valid_header_name(name) || !llm::is_visible_header_value(value)) {
        co_return std::unexpected(KorrinError{"请求头无效: " + name, std::nullopt, false});
      }
      http.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  apply_service_client_headers(http.headers, http.url);

  auto posting = client.http->post(std::move(http));
  auto sent = co_await std::move(posting);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const std::uint16_t status = sent->status;
  if (status >= 200 && status <= 299) {
    auto decoded = korrin_decode_response(sent->body);
    if (!decoded) co_return std::unexpected(KorrinError{std::string(kDecodeFailurePrefix) + decoded.error(), status, false});
    co_return std::move(*decoded);
  }
  const std::string message = korrin_error_body_message(sent->body);
  if (status == 429 || status == 529) {
    if (sent->retry_after) {
      if (auto seconds = korrin_retry_after_seconds(*sent->retry_after)) {
        auto waiting = client.wait(std::chrono::seconds(std::min(*seconds, kMaxRetryAfterSeconds)));
        co_await std::move(waiting);
      }
    }
    co_return std::unexpected(KorrinError{message, status, true});
  }
  const bool retryable = status == 500 || status == 503 || status == 504;
  co_return std::unexpected(KorrinError{message, status, retryable});
}

boost::asio::awaitable<BoundedKorrinDecision> within_deadline(boost::asio::awaitable<KorrinDecision> call,
                                                              std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto timing = timer.async_wait(boost::asio::use_awaitable);
  auto race = std::move(call) || std::move(timing);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

}  // namespace korrin_call_detail

using namespace korrin_call_detail;

std::shared_ptr<KorrinHttp> make_curl_korrin_http() { return std::make_shared<CurlKorrinHttp>(); }

KorrinWait steady_korrin_wait() {
  return [](std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
}

std::string korrin_idempotency_key() {
  const std::string hex = llm::random_uuid_v4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

boost::asio::awaitable<KorrinDecision> korrin_decide(std::shared_ptr<const KorrinClient> client, KorrinRequest request,
                                                     bool independent) {
  if (util::is_blank(request.model) || client->host) request.model = client->model;
  std::optional<std::string> key;
  if (client->gateway_origin || client->host) key = korrin_idempotency_key();

  std::uint32_t attempt = 0;
  for (;;) {
    std::expected<KorrinResponse, KorrinError> result;
    if (client->host) {
      if (!key) co_return std::unexpected(korrin_transport_unavailable());
      auto deciding = client->host->decide(KorrinHostRequest{request.model, request.state, request.questions, *key});
      result = co_await std::move(deciding);
    } else if (!client->http) {
      co_return std::unexpected(korrin_transport_unavailable());
    } else {
      auto attempting = http_attempt(*client, request, key);
      result = co_await std::move(attempting);
    }
    if (!result) {
      if (!client->host && result.error().retryable && attempt + 1 < kMaxAttempts) {
        ++attempt;
        auto waiting = client->wait(kBackOffStep * attempt);
        co_await std::move(waiting);
        continue;
      }
      co_return std::unexpected(std::move(result.error()));
    }
    co_return independent ? korrin_check_independent_reply(request, *result) : korrin_check_reply(request, *result);
  }
}

boost::asio::awaitable<BoundedKorrinDecision> korrin_decide_within(boost::asio::awaitable<KorrinDecision> call,
                                                                   std::chrono::milliseconds bound) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto deadline = room > bound ? now + bound : std::chrono::steady_clock::time_point::max();
  return within_deadline(std::move(call), deadline);
}

}  // namespace hadrel::app::agent_korrin
#pragma GCC diagnostic pop
