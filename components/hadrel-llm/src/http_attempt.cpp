#include <hadrel_llm/http_attempt.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_llm/http_connection_pool.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/url_memo.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

#include "transfer_slot.hpp"

namespace hadrel::llm {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace http_attempt_detail {

// Longest single wait before the cancellation token is looked at again.
constexpr std::chrono::milliseconds kPollSlice{50};
// Bytes buffered from the socket before the transfer is paused for the reader.
constexpr std::size_t kMaxBufferedBytes = 1 << 20;
// Largest chunk handed to a reader at once.
constexpr std::size_t kMaxChunkBytes = 64 * 1024;
constexpr int kMaxRedirects = 10;

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The error-kind names of operating-system I/O errors.
std::optional<std::string> io_kind_name(long err) {
  switch (err) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ETIMEDOUT: return "TimedOut";
    case EPIPE: return "BrokenPipe";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EADDRINUSE: return "AddrInUse";
    case ENOTCONN: return "NotConnected";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EINTR: return "Interrupted";
    case 0: return std::nullopt;
    default: return "Other";
  }
}

std::uint64_t ms_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  ~UrlHandle() { curl_url_cleanup(handle); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

std::optional<UrlOrigin> origin_of(std::string_view url) {
  UrlHandle u;
  if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.handle, CURLUPART_SCHEME);
  auto host = url_part(u.handle, CURLUPART_HOST);
  auto port = url_part(u.handle, CURLUPART_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return UrlOrigin{util::ascii_lower(*scheme), util::ascii_lower(*host), *port};
}

// Resolves a Location header against the current URL; none when it is not http(s).
std::optional<std::string> resolve_location(std::string_view current, std::string_view location) {
  UrlHandle u;
  if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(current).c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.handle, CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.handle, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.handle, CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

bool is_gateway_responses_url(std::string_view url) {
  UrlHandle u;
  if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  auto host = url_part(u.handle, CURLUPART_HOST);
  auto path = url_part(u.handle, CURLUPART_PATH);
  return host && path && util::ascii_lower(*host) == "api.tolvane.app" && *path == "/velmora/v1/responses";
}

}  // namespace http_attempt_detail

namespace had = http_attempt_detail;

RequestTarget request_target_of(std::string_view url) {
  return RequestTarget{had::origin_of(url), had::is_gateway_responses_url(url)};
}

// One libcurl transfer driven on the calling thread by a multi handle of its
// own, taken from the client's connection pool when it has one (the handle then
// goes back there with the connection the transfer leaves open).
class HttpBodyStream {
 public:
  HttpBodyStream() = default;
  ~HttpBodyStream() {
    if (multi_ && easy_) {
      if (pool_ && headers_done_ && !done_) finish_without_waiting();
      curl_multi_remove_handle(multi_, easy_);
    }
    if (easy_) curl_easy_cleanup(easy_);
    if (pool_) pool_->give_back(std::move(slot_), std::move(pool_origin_));
    slot_.reset();
    if (header_list_) curl_slist_free_all(header_list_);
  }
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;

  // Sets the transfer up; a message when the request cannot be built. The
  // request's body moves into the transfer (`take_body` hands it back).
  std::optional<std::string> start(const HttpClientConfig& config, HttpRequest& request,
                                   const std::optional<UrlOrigin>& origin) {
    had::ensure_curl_global();
    if (config.connections) {
      pool_ = config.connections;
      if (origin) pool_origin_ = origin->scheme + "://" + origin->host + ":" + origin->port;
      slot_ = pool_->take(pool_origin_);
    }
    if (!slot_) slot_ = std::make_unique<TransferSlot>();
    multi_ = slot_->multi();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return "HTTP client could not be created";
    slot_->watch_sockets(easy_);
    url_ = request.url;
    body_ = std::move(request.body);
    request.body.clear();
    for (const auto& [name, value] : request.headers) {
      const std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
      curl_slist* next = curl_slist_append(header_list_, line.c_str());
      if (!next) return "HTTP client could not build the request headers";
      header_list_ = next;
    }
    // No "Expect: 100-continue" round trip before the body.
    if (curl_slist* next = curl_slist_append(header_list_, "Expect:")) header_list_ = next;
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::uint64_t>(
                                                           config.connect_timeout_ms, std::numeric_limits<long>::max())));
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HttpBodyStream::on_prereq);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    apply_proxy(config.proxy, origin);
    if (request.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpBodyStream::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpBodyStream::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return "HTTP client could not start the transfer";
    return std::nullopt;
  }

  // The request body given to `start`, for the next hop of a redirect.
  std::string take_body() { return std::move(body_); }

  enum class Wait { ready, deadline, cancelled };

 private:
  // The configured proxy of this URL's scheme; without one, the environment's
  // proxy variables only while the client keeps them.
  void apply_proxy(const device::HttpProxyConfig& proxy, const std::optional<UrlOrigin>& origin) {
    const device::ProxyRoute* route = origin ? proxy.route_for(origin->scheme) : nullptr;
    if (route != nullptr) {
      proxy_url_ = route->url;
      curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_url_.c_str());
    } else if (!proxy.system_proxy) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    }
    // The environment's exceptions belong to the system proxies.
    if (!proxy.system_proxy) curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  }

 public:

  // Drives the transfer until `ready()` holds, the deadline passes or the token fires.
  template <class Ready>
  Wait drive(Ready ready, Clock::time_point deadline, const util::CancellationToken& cancel) {
    while (true) {
      if (cancel.is_cancelled()) return Wait::cancelled;
      if (paused_ && buffer_.size() < kResumeBelow) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      if (!done_) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
            done_ = true;
            result_ = msg->data.result;
          }
        }
      }
      if (ready()) return Wait::ready;
      if (cancel.is_cancelled()) return Wait::cancelled;
      const auto now = Clock::now();
      if (now >= deadline) return Wait::deadline;
      if (done_) return Wait::ready;  // nothing more will arrive
      const auto slice = std::min<Clock::duration>(deadline - now, had::kPollSlice);
      const int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
      slot_->acknowledge_at_once();
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  bool headers_done() const noexcept { return headers_done_; }
  bool done() const noexcept { return done_; }
  bool failed() const noexcept { return done_ && result_ != CURLE_OK; }
  bool has_bytes() const noexcept { return !buffer_.empty(); }

  std::string take_chunk() {
    const std::size_t n = std::min(buffer_.size(), had::kMaxChunkBytes);
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  HttpClientError client_error(bool body_phase) const {
    HttpClientError e;
    const CURLcode code = result_;
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
    e.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
    e.is_connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                   code == CURLE_COULDNT_RESOLVE_PROXY || (e.is_timeout && connect_time == 0);
    if (os_errno != 0) {
      e.io_error_kind = had::io_kind_name(os_errno);
      e.os_error_code = static_cast<std::int32_t>(os_errno);
    } else if (e.is_timeout) {
      e.io_error_kind = "TimedOut";
    }
    std::string reason = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
    if (resend_refused_) reason = "the kept-alive connection closed before a response arrived";
    if (e.is_connect) {
      e.message = fmt::format("error sending request: connect error: {}", reason);
    } else if (body_phase) {
      e.message = fmt::format("connection error while reading response body: {}", reason);
    } else {
      e.message = fmt::format("error sending request: {}", reason);
    }
    if (headers_done_ && status_ != 0) e.status = status_;
    return e;
  }

  HttpResponseHead head() const {
    HttpResponseHead h;
    h.status = status_;
    h.headers = headers_;
    h.final_url = url_;
    return h;
  }

 private:
  static constexpr std::size_t kResumeBelow = had::kMaxBufferedBytes / 2;

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<HttpBodyStream*>(self_ptr);
    const std::size_t n = size * count;
    if (self->discarding_) return n;
    if (self->buffer_.size() >= had::kMaxBufferedBytes) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // the same bytes come again after the resume
    }
    self->buffer_.append(data, n);
    return n;
  }

  // Called before each request goes out. A second call means libcurl wants to
  // send the request again because a kept-alive connection died under it; the
  // server may have taken the first copy already, so it is never sent twice.
  static int on_prereq(void* self_ptr, char*, char*, int, int) {
    auto* self = static_cast<HttpBodyStream*>(self_ptr);
    if (!self->request_issued_) {
      self->request_issued_ = true;
      return CURL_PREREQFUNC_OK;
    }
    self->resend_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // A response dropped by its reader before its end (its last bytes are
  // usually in the socket already): what has arrived is read and thrown away,
  // without waiting, so that the connection can serve the next call.
  void finish_without_waiting() {
    discarding_ = true;
    buffer_.clear();
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) done_ = true;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<HttpBodyStream*>(self_ptr);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();
      const std::size_t sp = line.find(' ');
      unsigned status = 0;
      if (sp != std::string_view::npos) std::from_chars(line.data() + sp + 1, line.data() + line.size(), status);
      self->status_ = static_cast<std::uint16_t>(status);
      return n;
    }
    if (line.empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = util::ascii_lower(line.substr(0, colon));
      std::string value(util::trim_ascii(line.substr(colon + 1)));
      self->headers_.emplace_back(std::move(name), std::move(value));
    }
    return n;
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string url_;
  std::string body_;
  std::string proxy_url_;  // may carry the proxy's credentials: never logged
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string buffer_;
  bool paused_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::uint16_t status_ = 0;
  HeaderList headers_;
  std::shared_ptr<HttpConnectionPool> pool_;
  std::string pool_origin_;
  std::unique_ptr<TransferSlot> slot_;  // owns multi_
  bool discarding_ = false;
  bool request_issued_ = false;
  bool resend_refused_ = false;
};

HttpAttemptResponse::HttpAttemptResponse() = default;
HttpAttemptResponse::HttpAttemptResponse(HttpAttemptResponse&&) noexcept = default;
HttpAttemptResponse& HttpAttemptResponse::operator=(HttpAttemptResponse&&) noexcept = default;
HttpAttemptResponse::~HttpAttemptResponse() = default;

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  const std::string lower = util::ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (util::ascii_lower(k) == lower) return v;
  }
  return std::nullopt;
}

bool is_visible_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> response_request_id(const HttpResponseHead& head, std::string_view first,
                                               std::string_view second) {
  for (std::string_view name : {first, second}) {
    if (auto v = head.header(name); v && is_visible_header_value(*v)) return v;
  }
  return std::nullopt;
}

UpstreamError timeout_error(std::string_view phase, std::uint64_t ms) {
  UpstreamError e;
  std::string_view exit_reason = "response_body_timeout";
  if (phase == "send_response_headers") {
    e.message = fmt::format("LLM request header timeout: 发送至收到响应头超过 {} 毫秒，请检查网络或稍后重试。", ms);
    exit_reason = "request_header_timeout";
  } else {
    e.message = fmt::format("stream idle timeout: 流式响应超过 {} 毫秒没有有效模型进展，连接已断开。", ms);
    if (phase == "stream_total") exit_reason = "stream_budget_exhausted";
    else if (phase == "stream_idle") exit_reason = "stream_idle_timeout";
  }
  e.details = json{{"timeoutPhase", phase}, {"exitReason", exit_reason}, {"timeoutMs", ms}};
  return e;
}

UpstreamError tool_arguments_incomplete_error(std::string message) {
  return UpstreamError{std::move(message), json{{"code", "tool_arguments_incomplete"}}, std::nullopt};
}

UpstreamError map_transport_error(const HttpClientError& error) {
  const char* stage = error.is_connect ? "connect"
                      : current_attempt_headers_received() ? "response_body"
                                                           : "send_response_headers";
  record_transport_failure(stage, error.is_timeout, error.io_error_kind, error.os_error_code);
  UpstreamError e;
  e.message = error.message.empty() ? std::string("error sending request") : error.message;
  json timeout_phase = nullptr;
  if (error.is_timeout) timeout_phase = error.is_connect ? "connect" : "transport_read";
  e.details = json{{"exitReason", error.is_connect ? "connect_error" : "transport_error"},
                   {"timeoutPhase", timeout_phase},
                   {"ioErrorKind", error.io_error_kind ? json(*error.io_error_kind) : json(nullptr)},
                   {"osErrorCode", error.os_error_code ? json(*error.os_error_code) : json(nullptr)}};
  e.status = error.status;
  return e;
}

UpstreamError stream_timeout_error(StreamWatchdog& watchdog) {
  if (Clock::now() >= watchdog.total_deadline) {
    UpstreamError e = timeout_error("stream_total", watchdog.stream_max_ms);
    e.message = fmt::format("stream idle timeout: 单次流式响应总时长超过 {} 毫秒，连接已断开。", watchdog.stream_max_ms);
    return e;
  }
  return timeout_error("stream_idle", static_cast<std::uint64_t>(watchdog.idle_duration.count()));
}

void note_stream_progress(StreamWatchdog& watchdog, const LlmStreamEvent& event) {
  std::string_view kind;
  const auto blank = [](const std::string& t) { return util::is_blank(t); };
  if (const auto* t = std::get_if<TextDelta>(&event)) {
    if (!blank(t->text)) kind = "text";
  } else if (const auto* r = std::get_if<ReasoningDelta>(&event)) {
    if (!blank(r->text)) kind = "reasoning";
  } else if (const auto* a = std::get_if<ToolCallArgumentsDelta>(&event)) {
    if (!blank(a->text)) kind = "tool_arguments";
  } else if (std::holds_alternative<ToolCallStart>(event)) {
    kind = "tool_start";
  }
  if (kind.empty()) return;
  {
    std::lock_guard lock(watchdog.mutex);
    watchdog.idle_deadline = Clock::now() + watchdog.idle_duration;
  }
  record_progress(kind);
}

LlmEventSink wrap_stream_callback(std::shared_ptr<StreamWatchdog> watchdog, LlmEventSink& on_event) {
  return [watchdog = std::move(watchdog), &on_event](LlmStreamEvent event) {
    note_stream_progress(*watchdog, event);
    on_event(std::move(event));
  };
}

UpstreamResult<HttpAttemptResponse> send_http_attempt(const HttpClientConfig& client, HttpRequest request,
                                                      const LlmTimeouts& timeouts,
                                                      const util::CancellationToken& cancel) {
  const auto start = Clock::now();
  const auto header_deadline = start + std::chrono::milliseconds(timeouts.request_header_timeout_ms);
  record_send_started();
  if (request.build_error) {
    HttpClientError e;
    e.message = fmt::format("error sending request: builder error: {}", *request.build_error);
    return std::unexpected(map_transport_error(e));
  }
  const std::shared_ptr<const RequestTarget> target =
      client.urls ? client.urls->target(request.url) : std::make_shared<const RequestTarget>(request_target_of(request.url));
  const std::optional<UrlOrigin>& chain_origin = target->origin;
  const bool from_gateway_responses = target->gateway_responses;
  static const auto service_origin = had::origin_of(types::kServiceRoot);
  const bool restrict_cross_origin =
      client.restrict_all_redirects || (chain_origin && service_origin && *chain_origin == *service_origin);

  std::optional<UrlOrigin> current_origin = chain_origin;
  for (int hop = 0;; ++hop) {
    auto stream = std::make_unique<HttpBodyStream>();
    if (auto failure = stream->start(client, request, current_origin)) {
      HttpClientError e;
      e.message = fmt::format("error sending request: {}", *failure);
      return std::unexpected(map_transport_error(e));
    }
    const auto wait = stream->drive([&] { return stream->headers_done() || stream->done(); }, header_deadline, cancel);
    if (wait == HttpBodyStream::Wait::cancelled) return std::unexpected(UpstreamError::make("aborted"));
    if (wait == HttpBodyStream::Wait::deadline && !stream->headers_done())
      return std::unexpected(timeout_error("send_response_headers", timeouts.request_header_timeout_ms));
    if (!stream->headers_done()) return std::unexpected(map_transport_error(stream->client_error(false)));

    HttpResponseHead head = stream->head();
    const std::uint16_t status = head.status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::optional<std::string> next_url;
    if (redirect && !from_gateway_responses) {
      if (auto location = head.header("location")) next_url = had::resolve_location(request.url, *location);
    }
    std::optional<UrlOrigin> next_origin;
    if (next_url) {
      next_origin = had::origin_of(*next_url);
      const bool same_origin = next_origin && chain_origin && *next_origin == *chain_origin;
      if (restrict_cross_origin && !same_origin) next_url.reset();
    }
    if (!next_url) {
      record_headers_received(status, head.headers, head.final_url);
      auto watchdog = std::make_shared<StreamWatchdog>();
      const auto now = Clock::now();
      watchdog->stream_max_ms = stream_max_ms_from_env();
      watchdog->idle_duration = std::chrono::milliseconds(timeouts.stream_idle_ms);
      const auto base = current_call_time_limit() ? start : now;
      watchdog->idle_deadline = base + watchdog->idle_duration;
      watchdog->total_deadline = now + std::chrono::milliseconds(watchdog->stream_max_ms);
      HttpAttemptResponse response;
      response.head = std::move(head);
      response.body = std::move(stream);
      response.watchdog = std::move(watchdog);
      return response;
    }
    if (hop + 1 >= had::kMaxRedirects) {
      HttpClientError e;
      e.message = "error following redirect: too many redirects";
      e.status = status;
      return std::unexpected(map_transport_error(e));
    }
    // Follow in our own code: credentials never travel to another host.
    if (!current_origin || !next_origin || current_origin->host != next_origin->host) {
      std::erase_if(request.headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    request.body = stream->take_body();
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        const std::string lower = util::ascii_lower(h.first);
        return lower == "content-type" || lower == "content-length";
      });
    }
    request.url = std::move(*next_url);
    current_origin = std::move(next_origin);
  }
}

ChunkWait next_stream_chunk(HttpBodyStream& body, StreamWatchdog& watchdog, const util::CancellationToken& cancel) {
  ChunkWait out;
  if (cancel.is_cancelled()) {
    out.kind = ChunkWait::Kind::cancelled;
    return out;
  }
  Clock::time_point deadline;
  {
    std::lock_guard lock(watchdog.mutex);
    deadline = std::min(watchdog.idle_deadline, watchdog.total_deadline);
  }
  if (Clock::now() >= deadline) {
    out.kind = ChunkWait::Kind::timed_out;
    return out;
  }
  const auto wait = body.drive([&] { return body.has_bytes() || body.done(); }, deadline, cancel);
  if (wait == HttpBodyStream::Wait::cancelled) {
    out.kind = ChunkWait::Kind::cancelled;
  } else if (body.has_bytes()) {
    out.kind = ChunkWait::Kind::chunk;
    out.bytes = body.take_chunk();
  } else if (body.failed()) {
    out.kind = ChunkWait::Kind::chunk_failed;
    out.failure = body.client_error(true);
  } else if (body.done()) {
    out.kind = ChunkWait::Kind::end;
  } else {
    out.kind = ChunkWait::Kind::timed_out;
  }
  return out;
}

std::optional<std::uint64_t> parse_retry_after(const HttpResponseHead& head) {
  auto value = head.header("retry-after");
  if (!value || !is_visible_header_value(*value)) return std::nullopt;
  std::string_view text = util::trim_unicode(*value);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || seconds > kMaxRetryAfterMs / 1000) return kMaxRetryAfterMs;
    return std::min<std::uint64_t>(seconds * 1000, kMaxRetryAfterMs);
  }
  // HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm tm{};
  const std::string owned(text);
  const char* end = strptime(owned.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string_view zone = util::trim_ascii(end);
  if (!zone.empty() && zone != "GMT" && zone != "UTC" && zone != "+0000" && zone != "Z") return std::nullopt;
  const std::time_t when = timegm(&tm);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const long long when_ms = static_cast<long long>(when) * 1000;
  if (when_ms <= now_ms) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(when_ms - now_ms), kMaxRetryAfterMs);
}

UpstreamError attach_retry_after(UpstreamError error, std::optional<std::uint64_t> delay_ms) {
  if (!delay_ms) return error;
  if (!error.details) error.details = json::object();
  if (error.details->is_object()) (*error.details)["retryAfterMs"] = std::min(*delay_ms, kMaxRetryAfterMs);
  return error;
}

std::optional<std::string> body_error_message(std::string_view body) {
  auto payload = find_error_payload(body);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("error");
  if (it == payload->end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) return m->get<std::string>();
  }
  return std::nullopt;
}

UpstreamError http_status_error(std::uint16_t status, std::string_view message, std::string_view body,
                                const std::optional<std::string>& header_request_id) {
  UpstreamError e;
  if (auto payload = find_error_payload(body)) {
    e = parse_upstream_error_body(*payload, status, header_request_id);
    if (!e.details) e.message = std::string(message);
  } else {
    e.message = std::string(message);
    e.details = json{{"status", status}, {"request_id", header_request_id ? json(*header_request_id) : json(nullptr)}};
    e.status = status;
  }
  e.details_object()["phase"] = "http";
  return e;
}

UpstreamResult<std::string> read_bounded_body(HttpAttemptResponse& response, const util::CancellationToken& cancel) {
  const HttpResponseHead& head = response.head;
  const auto request_id = response_request_id(head, "x-request-id", "request-id");
  const bool failed_status = head.status < 200 || head.status > 299;
  const auto retry_after = parse_retry_after(head);
  std::uint64_t read_ms = llm_timeouts_from_env(LlmTimeouts{}).stream_idle_ms;
  if (current_call_time_limit() && response.watchdog) {
    Clock::time_point earliest;
    {
      std::lock_guard lock(response.watchdog->mutex);
      earliest = std::min(response.watchdog->idle_deadline, response.watchdog->total_deadline);
    }
    read_ms = std::min(read_ms, had::ms_until(earliest));
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(read_ms);
  const auto finish = [&](UpstreamError e) {
    json& d = e.details_object();
    d["status"] = failed_status ? json(head.status) : json(nullptr);
    d["request_id"] = request_id ? json(*request_id) : json(nullptr);
    d["phase"] = "response_body";
    e = attach_retry_after(std::move(e), retry_after);
    if (failed_status) e.status = head.status;
    else e.status.reset();
    return std::unexpected(std::move(e));
  };
  std::string out;
  if (!response.body) return out;
  HttpBodyStream& body = *response.body;
  while (true) {
    const auto wait = body.drive([&] { return body.has_bytes() || body.done(); }, deadline, cancel);
    if (wait == HttpBodyStream::Wait::cancelled) return finish(UpstreamError::make("aborted"));
    if (body.has_bytes()) {
      std::string chunk = body.take_chunk();
      if (out.size() + chunk.size() > kMaxResponseBodyBytes) {
        return finish(UpstreamError{"LLM_STREAM_RESOURCE_LIMIT: response body byte budget exceeded",
                                    json{{"code", "response_body_limit"}}, std::nullopt});
      }
      record_transport_progress(chunk.size());
      out += chunk;
      continue;
    }
    if (body.failed()) return finish(map_transport_error(body.client_error(true)));
    if (body.done()) return out;
    if (wait == HttpBodyStream::Wait::deadline) {
      return finish(UpstreamError{"stream idle timeout: response body total read timeout",
                                  json{{"code", "response_body_timeout"},
                                       {"timeoutPhase", "response_body_total"},
                                       {"exitReason", "response_body_timeout"},
                                       {"timeoutMs", read_ms}},
                                  std::nullopt});
    }
  }
}

}  // namespace hadrel::llm
