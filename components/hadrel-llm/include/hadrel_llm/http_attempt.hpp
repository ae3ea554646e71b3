// One HTTP attempt of a model call: the POST, the response headers under the
// request-header time-out, the stream watchdog (idle and total deadlines moved
// only by model progress), bounded non-stream bodies, Retry-After, and the
// transport's own errors.
//
// Transfers are libcurl easy handles driven by a private multi handle on the
// calling thread: every wait blocks that thread (run model calls on the
// blocking pool, never on a runtime worker). Cancellation is noticed within
// one poll slice (at most 50 ms) and ends the transfer at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <hadrel_device/proxy_setting.hpp>
#include <hadrel_llm/llm_timeouts.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::llm {

class HttpConnectionPool;
class UrlMemo;

inline constexpr std::uint64_t kMaxResponseBodyBytes = 4194304;
inline constexpr std::uint64_t kMaxRetryAfterMs = 15000;

// Settings shared by every attempt of the process's model-call client.
struct HttpClientConfig {
  std::uint64_t connect_timeout_ms = 30000;
  std::string user_agent = "Tolvane";
  // Refuse every redirect to another origin (scheme, host, port).
  bool restrict_all_redirects = false;
  // Proxies by URL scheme; by default the environment's proxy variables.
  device::HttpProxyConfig proxy;
  // Connections kept open between requests; without a pool every request
  // opens a connection of its own and closes it at its end.
  std::shared_ptr<HttpConnectionPool> connections = nullptr;
  // The client's kept URL facts; without them every request parses its URLs again.
  std::shared_ptr<UrlMemo> urls = nullptr;
};

// Scheme and host lower-cased, port always written.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};

// What sending reads from a request's URL.
struct RequestTarget {
  std::optional<UrlOrigin> origin;  // none when the URL does not parse
  bool gateway_responses = false;   // the gateway's Responses endpoint, whose redirects are not followed
};
RequestTarget request_target_of(std::string_view url);

// A prepared request. Header names are sent as given; values are never logged.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;
  std::string body;
  // Set when a header name or value was invalid; sending then fails.
  std::optional<std::string> build_error;
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;     // names lower-cased, in arrival order
  std::string final_url;  // after redirects
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// The error of the HTTP client itself.
struct HttpClientError {
  std::string message;
  bool is_connect = false;
  bool is_timeout = false;
  std::optional<std::string> io_error_kind;  // e.g. "ConnectionRefused"
  std::optional<std::int32_t> os_error_code;
  std::optional<std::uint16_t> status;
};

// The body of a response being received. Not shared across threads.
class HttpBodyStream;

struct StreamWatchdog {
  std::mutex mutex;  // guards idle_deadline
  std::chrono::steady_clock::time_point idle_deadline;
  std::uint64_t stream_max_ms = 1800000;
  std::chrono::milliseconds idle_duration{90000};
  std::chrono::steady_clock::time_point total_deadline;
};

struct HttpAttemptResponse {
  HttpResponseHead head;
  std::unique_ptr<HttpBodyStream> body;
  std::shared_ptr<StreamWatchdog> watchdog;

  HttpAttemptResponse();
  HttpAttemptResponse(HttpAttemptResponse&&) noexcept;
  HttpAttemptResponse& operator=(HttpAttemptResponse&&) noexcept;
  ~HttpAttemptResponse();
};

struct ChunkWait {
  enum class Kind { chunk, chunk_failed, end, timed_out, cancelled };
  Kind kind = Kind::end;
  std::string bytes;           // for chunk
  HttpClientError failure;     // for chunk_failed
};

// Sends the request and waits for the response headers (any status).
UpstreamResult<HttpAttemptResponse> send_http_attempt(const HttpClientConfig& client, HttpRequest request,
                                                      const LlmTimeouts& timeouts,
                                                      const util::CancellationToken& cancel);

// Waits for the next body chunk under the watchdog's deadlines.
ChunkWait next_stream_chunk(HttpBodyStream& body, StreamWatchdog& watchdog, const util::CancellationToken& cancel);

UpstreamError stream_timeout_error(StreamWatchdog& watchdog);

// Moves the idle deadline for real model progress and records it.
void note_stream_progress(StreamWatchdog& watchdog, const LlmStreamEvent& event);
// A callback that notes progress and then passes the event on unchanged.
LlmEventSink wrap_stream_callback(std::shared_ptr<StreamWatchdog> watchdog, LlmEventSink& on_event);

// Reads a whole non-stream body (at most 4 MiB, within the body read time).
UpstreamResult<std::string> read_bounded_body(HttpAttemptResponse& response, const util::CancellationToken& cancel);

std::optional<std::uint64_t> parse_retry_after(const HttpResponseHead& head);
UpstreamError attach_retry_after(UpstreamError error, std::optional<std::uint64_t> delay_ms);

UpstreamError http_status_error(std::uint16_t status, std::string_view message, std::string_view body,
                                const std::optional<std::string>& header_request_id);
UpstreamError map_transport_error(const HttpClientError& error);
UpstreamError timeout_error(std::string_view phase, std::uint64_t ms);
UpstreamError tool_arguments_incomplete_error(std::string message);
std::optional<std::string> body_error_message(std::string_view body);

// The first of two headers whose bytes are all tabs or printable ASCII.
std::optional<std::string> response_request_id(const HttpResponseHead& head, std::string_view first,
                                               std::string_view second);

// True when every byte is a tab or printable ASCII (0x20..0x7E).
bool is_visible_header_value(std::string_view value) noexcept;

}  // namespace hadrel::llm
