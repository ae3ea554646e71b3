// One call of the Korrin decision service: directly over HTTP, or through the
// desktop shell when a host transport is configured; status classification,
// up to three attempts with back-off (never over the host transport), the
// reply check, and the 3-second bound the run's decision selection puts
// around it. Every wait is a timer wait or a cancellable transfer; dropping a
// pending call cancels what is in flight. Nothing here logs: the key, the
// bearer token and the bodies never reach a log line.
#pragma once

#include <hadrel_lib/agent/korrin/korrin_wire.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hadrel::app::agent_korrin {

using KorrinHeaders = std::vector<std::pair<std::string, std::string>>;

struct KorrinHttpRequest {
  std::string url;
  KorrinHeaders headers;  // values may be credentials: never logged
  std::string body;
};

struct KorrinHttpReply {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // the Retry-After header as received
  std::string body;                        // empty when it could not be read
};

// The direct route: one POST, cancelled through the awaiting coroutine's
// cancellation slot. A transport failure is the KorrinError of the transfer.
class KorrinHttp {
 public:
  virtual ~KorrinHttp() = default;
  virtual boost::asio::awaitable<std::expected<KorrinHttpReply, KorrinError>> post(KorrinHttpRequest request) = 0;
};

// The HTTP route over libcurl on the runtime's blocking pool.
std::shared_ptr<KorrinHttp> make_curl_korrin_http();

struct KorrinHostRequest {
  std::string model;
  nlohmann::json state;
  std::vector<KorrinQuestion> questions;
  std::string idempotency_key;
};

// The route through the desktop shell's host channel.
class KorrinHostTransport {
 public:
  virtual ~KorrinHostTransport() = default;
  virtual boost::asio::awaitable<std::expected<KorrinResponse, KorrinError>> decide(KorrinHostRequest request) = 0;
};

// A timer wait; tests replace it to see the waits without sleeping.
using KorrinWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
KorrinWait steady_korrin_wait();

// The configured client; shared read-only by its calls.
struct KorrinClient {
  std::string model;
  std::optional<std::string> api_key;  // a credential
  std::optional<std::uint32_t> max_len;
  std::string base_url;
  std::shared_ptr<KorrinHttp> http;  // none: no direct route
  bool gateway_origin = false;       // the service shares the model gateway's origin
  std::function<KorrinHeaders()> header_provider;
  std::shared_ptr<KorrinHostTransport> host;
  KorrinWait wait = steady_korrin_wait();
};

using KorrinDecision = std::expected<KorrinSelection, KorrinError>;

// A fresh version-4 UUID, 36 characters, hyphenated, lower case.
std::string korrin_idempotency_key();

// `independent` set: the reply is checked question by question.
boost::asio::awaitable<KorrinDecision> korrin_decide(std::shared_ptr<const KorrinClient> client, KorrinRequest request,
                                                     bool independent);

inline constexpr std::chrono::milliseconds kKorrinDecisionBound{3000};

// What a bounded call ended with: the call's own result, or none when the deadline passed first.
using BoundedKorrinDecision = std::optional<KorrinDecision>;

// Fixes the deadline now (`bound` from this moment; far in the future when that
// would overflow) and completes with the call's result or none at the deadline,
// dropping the call.
boost::asio::awaitable<BoundedKorrinDecision> korrin_decide_within(boost::asio::awaitable<KorrinDecision> call,
                                                                   std::chrono::milliseconds bound = kKorrinDecisionBound);

}  // namespace hadrel::app::agent_korrin
