#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/json_lookup.hpp>
#include <hadrel_llm/gateway.hpp>

#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace attempt_diagnostics_detail {

thread_local std::shared_ptr<AttemptCollector> t_collector;
thread_local std::shared_ptr<UsageLedgerSink> t_ledger_sink;
thread_local std::optional<std::string> t_purpose_name;

std::shared_ptr<HttpAttemptRecord> current_record() {
  if (!t_collector) return nullptr;
  return t_collector->newest();
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point mark) {
  const auto elapsed = std::chrono::steady_clock::now() - mark;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

json utc_ms_now() {
  const std::int64_t ms = util::now_unix_ms();
  return ms > 0 ? json(ms) : json(nullptr);
}

std::optional<std::uint64_t> unsigned_value(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

const json* at_pointer(const json& value, const char* pointer) { return json_at_pointer(value, pointer); }

std::optional<std::string> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (util::ascii_lower(k) == name) return v;
  }
  return std::nullopt;
}

// First header of the two names whose value is printable and a safe identifier.
json safe_response_id(const HeaderList& headers, std::string_view first, std::string_view second) {
  for (std::string_view name : {first, second}) {
    for (const auto& [k, v] : headers) {
      if (util::ascii_lower(k) != name) continue;
      bool visible = true;
      for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) visible = false;
      }
      if (!visible) continue;
      if (auto id = diagnostic_safe_id(v)) return *id;
    }
  }
  return nullptr;
}

struct CurlUrlHandle {
  CURLU* handle = curl_url();
  ~CurlUrlHandle() { curl_url_cleanup(handle); }
  CurlUrlHandle() = default;
  CurlUrlHandle(const CurlUrlHandle&) = delete;
  CurlUrlHandle& operator=(const CurlUrlHandle&) = delete;
};

std::optional<std::string> url_get(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

// Whether a URL is the official gateway's Responses endpoint.
bool is_official_gateway_url(std::string_view url) { return ::hadrel::llm::is_official_gateway_url(url); }

}  // namespace attempt_diagnostics_detail

namespace add = attempt_diagnostics_detail;

bool AttemptCollector::push(std::shared_ptr<HttpAttemptRecord> record) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= kMaxAttemptRecords) return false;
  records_.push_back(std::move(record));
  return true;
}

std::shared_ptr<HttpAttemptRecord> AttemptCollector::newest() const {
  std::lock_guard lock(mutex_);
  return records_.empty() ? nullptr : records_.back();
}

std::shared_ptr<HttpAttemptRecord> AttemptCollector::first() const {
  std::lock_guard lock(mutex_);
  return records_.empty() ? nullptr : records_.front();
}

std::vector<std::shared_ptr<HttpAttemptRecord>> AttemptCollector::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t AttemptCollector::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::shared_ptr<AttemptCollector> current_attempt_collector() noexcept { return add::t_collector; }

AttemptCollectorScope::AttemptCollectorScope(std::shared_ptr<AttemptCollector> collector) noexcept
    : previous_(std::move(add::t_collector)) {
  add::t_collector = std::move(collector);
}

AttemptCollectorScope::~AttemptCollectorScope() { add::t_collector = std::move(previous_); }

std::shared_ptr<UsageLedgerSink> current_ledger_sink() noexcept { return add::t_ledger_sink; }
std::optional<std::string> current_call_purpose_name() { return add::t_purpose_name; }

LedgerSinkSlot::LedgerSinkSlot(std::shared_ptr<UsageLedgerSink> sink) noexcept
    : previous_(std::exchange(add::t_ledger_sink, std::move(sink))) {}

LedgerSinkSlot::~LedgerSinkSlot() { add::t_ledger_sink = std::move(previous_); }

CallPurposeSlot::CallPurposeSlot(std::optional<std::string> purpose_name) noexcept
    : previous_(std::exchange(add::t_purpose_name, std::move(purpose_name))) {}

CallPurposeSlot::~CallPurposeSlot() { add::t_purpose_name = std::move(previous_); }

std::string random_uuid_v4_hex() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  util::hex_encode_to_string(hex, bytes);
  return hex;
}

std::string new_attempt_id(std::string_view prefix) { return fmt::format("hd-{}-{}", prefix, random_uuid_v4_hex()); }

std::optional<std::string> safe_model_name(std::string_view text) {
  if (text.size() > 128) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (util::trim_unicode(segment) != segment) return std::nullopt;
    if (!diagnostic_safe_id(segment)) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(text);
}

std::string open_http_attempt(const HeaderList& extra_headers, const LlmTimeouts& timeouts, std::string_view wire_label) {
  const std::string http_id = new_attempt_id("http");
  json llm_id;
  if (add::t_collector && add::t_collector->size() > 0) {
    auto first = add::t_collector->first();
    std::lock_guard lock(first->mutex);
    auto it = first->fields.find("llmAttemptId");
    llm_id = it == first->fields.end() ? json(nullptr) : *it;
  } else {
    llm_id = new_attempt_id("llm");
  }
  json idempotency = nullptr;
  if (auto v = add::first_header(extra_headers, "idempotency-key")) {
    if (auto safe = diagnostic_safe_id(*v)) idempotency = *safe;
  }
  std::string client_request_id = http_id;
  if (auto v = add::first_header(extra_headers, "x-request-id")) {
    if (auto safe = diagnostic_safe_id(*v)) client_request_id = *safe;
  }
  auto record = std::make_shared<HttpAttemptRecord>();
  record->mark = std::chrono::steady_clock::now();
  if (add::t_purpose_name) record->purpose = *add::t_purpose_name;
  if (add::t_ledger_sink) record->usage_capture.emplace();
  record->fields = json{{"httpAttemptId", http_id},
                        {"llmAttemptId", llm_id},
                        {"idempotencyKey", idempotency},
                        {"protocol", wire_label},
                        {"clientRequestId", client_request_id},
                        {"requestHeaderTimeoutMs", timeouts.request_header_timeout_ms},
                        {"streamIdleMs", timeouts.stream_idle_ms},
                        {"connectTimeoutMs", timeouts.connect_timeout_ms},
                        {"headersReceived", false},
                        {"partialOutput", false},
                        {"lastProgressType", nullptr},
                        {"lastProgressMs", nullptr},
                        {"lastTransportMs", nullptr},
                        {"exitReason", "unknown"},
                        {"timeoutPhase", nullptr},
                        {"streamMaxMs", stream_max_ms_from_env()},
                        {"sendStarted", false},
                        {"consumptionState", "unknown"}};
  if (add::t_collector) add::t_collector->push(std::move(record));
  return http_id;
}

void record_requested_settings(const json& body) {
  auto record = add::current_record();
  if (!record) return;
  std::lock_guard lock(record->mutex);
  const json* effort = add::at_pointer(body, "/reasoning/effort");
  if (!effort && body.is_object()) {
    if (auto it = body.find("reasoning_effort"); it != body.end()) effort = &*it;
  }
  if (!effort) effort = add::at_pointer(body, "/output_config/effort");
  if (effort && effort->is_string()) {
    const auto& e = effort->get_ref<const std::string&>();
    for (std::string_view word : {"none", "minimal", "low", "medium", "high", "xhigh", "max"}) {
      if (e == word) record->fields["requestedReasoningEffort"] = e;
    }
  }
  if (const json* type = add::at_pointer(body, "/thinking/type"); type && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "enabled" || t == "disabled" || t == "adaptive") record->fields["requestedThinkingType"] = t;
  }
  if (auto budget = add::unsigned_value(add::at_pointer(body, "/thinking/budget_tokens")))
    record->fields["requestedThinkingBudgetTokens"] = *budget;
  if (body.is_object()) {
    for (const char* key : {"max_output_tokens", "max_completion_tokens", "max_tokens"}) {
      auto it = body.find(key);
      if (it == body.end()) continue;
      if (auto v = add::unsigned_value(&*it)) {
        record->fields["requestedMaxOutputTokens"] = *v;
        record->fields["requestedOutputLimitKey"] = key;
        break;
      }
    }
  }
}

void record_route(std::string_view provider_id, std::string_view endpoint_url, const json& body,
                  std::string_view format_word) {
  if (!add::t_ledger_sink) return;
  auto record = add::current_record();
  if (!record) return;
  json digest = nullptr;
  bool official_anthropic = false;
  bool parsed = false;
  {
    add::CurlUrlHandle u;
    if (u.handle && curl_url_set(u.handle, CURLUPART_URL, std::string(endpoint_url).c_str(), 0) == CURLUE_OK) {
      parsed = true;
      auto host = add::url_get(u.handle, CURLUPART_HOST);
      official_anthropic = host && *host == "api.anthropic.com";
      curl_url_set(u.handle, CURLUPART_QUERY, nullptr, 0);
      curl_url_set(u.handle, CURLUPART_FRAGMENT, nullptr, 0);
      curl_url_set(u.handle, CURLUPART_USER, nullptr, 0);
      curl_url_set(u.handle, CURLUPART_PASSWORD, nullptr, 0);
      if (auto text = add::url_get(u.handle, CURLUPART_URL)) digest = util::sha256_hex(*text);
    }
  }
  const bool gateway = parsed && provider_id == "tolvane-velmora" && format_word == "responses" &&
                       add::is_official_gateway_url(endpoint_url);
  json wire_model = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("model"); it != body.end() && it->is_string()) {
      if (auto safe = safe_model_name(it->get_ref<const std::string&>())) wire_model = *safe;
    }
  }
  json provider = nullptr;
  if (auto safe = diagnostic_safe_id(provider_id)) provider = *safe;
  std::lock_guard lock(record->mutex);
  if (parsed) {
    record->official_anthropic_host = official_anthropic;
    record->gateway_route = gateway;
  }
  record->route = json{{"provider", provider},
                       {"wireModel", wire_model},
                       {"endpointSha256", digest},
                       {"apiFormat", format_word},
                       {"clientVersion", "0.1.0"}};
}

HeaderList request_id_header(const HeaderList& extra_headers, std::string_view http_attempt_id) {
  if (add::first_header(extra_headers, "x-request-id")) return {};
  return {{"x-request-id", std::string(http_attempt_id)}};
}

void record_send_started() {
  auto record = add::current_record();
  if (!record) return;
  json event;
  {
    std::lock_guard lock(record->mutex);
    record->fields["prepareMs"] = add::ms_since(record->mark);
    record->mark = std::chrono::steady_clock::now();
    record->fields["sendStarted"] = true;
    record->fields["sendStartedAtUtcMs"] = add::utc_ms_now();
    if (add::t_ledger_sink) {
      const auto copy = [&](const char* key) {
        auto it = record->fields.find(key);
        return it == record->fields.end() ? json(nullptr) : *it;
      };
      event = json{{"kind", "http_attempt_started"},
                   {"httpAttemptId", copy("httpAttemptId")},
                   {"llmAttemptId", copy("llmAttemptId")},
                   {"clientRequestId", copy("clientRequestId")},
                   {"sendStartedAtUtcMs", copy("sendStartedAtUtcMs")},
                   {"protocol", copy("protocol")},
                   {"route", record->route},
                   {"purpose", record->purpose}};
    }
  }
  if (add::t_ledger_sink && !event.is_null()) add::t_ledger_sink->write_ledger_event(event);
}

void record_headers_received(std::uint16_t status, const HeaderList& response_headers, std::string_view final_url) {
  auto record = add::current_record();
  if (!record) return;
  const json server_id = add::safe_response_id(response_headers, "x-request-id", "request-id");
  const json upstream_id = add::safe_response_id(response_headers, "x-bifrost-request-id", "x-upstream-request-id");
  const bool final_is_gateway = add::is_official_gateway_url(final_url);
  std::lock_guard lock(record->mutex);
  record->fields["headersReceived"] = true;
  record->fields["responseHeaderMs"] = add::ms_since(record->mark);
  record->fields["httpStatus"] = status;
  record->fields["serverRequestId"] = server_id;
  record->fields["upstreamRequestId"] = upstream_id;
  if (record->gateway_route && !final_is_gateway) record->gateway_route = false;
}

void record_progress(std::string_view kind) {
  auto record = add::current_record();
  if (!record) return;
  std::lock_guard lock(record->mutex);
  json& f = record->fields;
  const std::uint64_t t = add::ms_since(record->mark);
  const auto unset = [&](const char* key) {
    auto it = f.find(key);
    return it == f.end() || it->is_null();
  };
  if (unset("firstProgressMs")) {
    f["firstProgressMs"] = t;
    f["firstProgressType"] = kind;
  }
  const char* first_key = kind == "reasoning" ? "firstReasoningMs" : kind == "text" ? "firstTextMs" : "firstToolMs";
  if (unset(first_key)) f[first_key] = t;
  f["lastProgressType"] = kind;
  f["lastProgressMs"] = t;
  if (kind == "text") f["partialOutput"] = true;
}

void record_transport_progress(std::uint64_t chunk_length) {
  auto record = add::current_record();
  if (!record) return;
  std::lock_guard lock(record->mutex);
  json& f = record->fields;
  f["lastTransportMs"] = add::ms_since(record->mark);
  std::uint64_t total = chunk_length;
  if (auto it = f.find("receivedBytes"); it != f.end()) {
    if (auto previous = add::unsigned_value(&*it)) {
      total = *previous > std::numeric_limits<std::uint64_t>::max() - chunk_length ? std::numeric_limits<std::uint64_t>::max()
                                                                                   : *previous + chunk_length;
    }
  }
  f["receivedBytes"] = total;
}

void record_transport_failure(std::string_view stage, bool timeout, const std::optional<std::string>& io_error_kind,
                              std::optional<std::int32_t> os_error_code) {
  auto record = add::current_record();
  if (!record) return;
  std::lock_guard lock(record->mutex);
  record->fields["transportStage"] = stage;
  record->fields["transportTimeout"] = timeout;
  if (io_error_kind) record->fields["ioErrorKind"] = *io_error_kind;
  if (os_error_code) record->fields["osErrorCode"] = *os_error_code;
}

bool current_attempt_headers_received() {
  auto record = add::current_record();
  if (!record) return false;
  std::lock_guard lock(record->mutex);
  auto it = record->fields.find("headersReceived");
  return it != record->fields.end() && it->is_boolean() && it->get<bool>();
}

void record_reported_ids(const json& value) {
  auto record = add::current_record();
  if (!record) return;
  std::optional<std::uint64_t> reasoning;
  for (const char* usage_ptr : {"/usage", "/response/usage", "/message/usage"}) {
    const json* usage = add::at_pointer(value, usage_ptr);
    if (!usage) continue;
    for (const char* p : {"/output_tokens_details/reasoning_tokens", "/completion_tokens_details/reasoning_tokens",
                          "/reasoning_tokens"}) {
      if ((reasoning = add::unsigned_value(add::at_pointer(*usage, p)))) break;
    }
    if (reasoning) break;
  }
  const auto first_existing = [&](std::initializer_list<const char*> pointers) -> const json* {
    for (const char* p : pointers) {
      if (const json* v = add::at_pointer(value, p)) return v;
    }
    return nullptr;
  };
  const auto safe_string = [](const json* v) -> std::optional<std::string> {
    if (v && v->is_string()) return diagnostic_safe_id(v->get_ref<const std::string&>());
    return std::nullopt;
  };
  const auto body_request_id = safe_string(first_existing({"/request_id", "/error/request_id", "/response/error/request_id"}));
  const auto error_code = safe_string(first_existing({"/error/code", "/response/error/code"}));
  const auto response_id = safe_string(first_existing({"/response/id", "/message/id", "/id"}));
  std::lock_guard lock(record->mutex);
  if (reasoning) record->fields["reportedReasoningTokens"] = *reasoning;
  if (body_request_id) record->fields["bodyRequestId"] = *body_request_id;
  if (error_code) record->fields["upstreamErrorCode"] = *error_code;
  if (response_id) record->fields["responseId"] = *response_id;
}

void record_reported_usage(const json& value, std::optional<std::string_view> event_name) {
  if (!add::t_ledger_sink) return;
  auto record = add::current_record();
  if (!record) return;
  static constexpr std::array<const char*, 27> kCounterPointers = {
      "/prompt_tokens", "/input_tokens", "/completion_tokens", "/output_tokens", "/total_tokens", "/cached_tokens",
      "/cache_read_input_tokens", "/cache_creation_input_tokens", "/prompt_cache_hit_tokens",
      "/prompt_cache_miss_tokens", "/cached_read_tokens", "/prompt_tokens_details/cached_tokens",
      "/input_tokens_details/cached_tokens", "/input_tokens_details/cached_read_tokens", "/cache_write_tokens",
      "/cached_write_tokens", "/prompt_tokens_details/cache_write_tokens", "/prompt_tokens_details/cached_write_tokens",
      "/input_tokens_details/cache_write_tokens", "/input_tokens_details/cached_write_tokens",
      "/input_tokens_details/cache_write_tokens_details/ttl_30m_tokens",
      "/input_tokens_details/cache_write_tokens_details/ttl_12h_tokens", "/cache_creation/ephemeral_5m_input_tokens",
      "/cache_creation/ephemeral_1h_input_tokens", "/completion_tokens_details/reasoning_tokens",
      "/output_tokens_details/reasoning_tokens", "/reasoning_tokens"};
  std::string event_type;
  if (event_name) {
    event_type = std::string(*event_name);
  } else if (value.is_object()) {
    if (auto it = value.find("type"); it != value.end() && it->is_string()) event_type = it->get<std::string>();
  }
  const bool terminal_response =
      event_type == "response.completed" || event_type == "response.incomplete" || event_type == "response.failed";
  std::lock_guard lock(record->mutex);
  if (record->usage_capture) {
    AttemptUsageCapture& capture = *record->usage_capture;
    for (const char* usage_ptr : {"/message/usage", "/response/usage", "/usage"}) {
      const json* usage = add::at_pointer(value, usage_ptr);
      if (!usage || !usage->is_object()) continue;
      for (const char* p : kCounterPointers) {
        const json* v = add::at_pointer(*usage, p);
        if (!v) continue;
        const bool counts = add::unsigned_value(v).has_value();
        if (v->is_null() || v->is_number()) {
          if (counts || !capture.raw_counters.contains(p)) capture.raw_counters[p] = *v;
        }
        if (!v->is_null() && !counts) {
          if (std::find(capture.invalid_counters.begin(), capture.invalid_counters.end(), p) ==
              capture.invalid_counters.end())
            capture.invalid_counters.emplace_back(p);
        }
      }
      if (add::unsigned_value(add::at_pointer(*usage, "/output_tokens")) ||
          add::unsigned_value(add::at_pointer(*usage, "/completion_tokens"))) {
        if (terminal_response) capture.terminal_usage_seen = true;
        if (event_type == "message_delta") capture.delta_usage_seen = true;
      }
    }
    if (terminal_response || event_type == "message_stop") capture.terminal_seen = true;
    if (record->gateway_route && terminal_response) {
      if (const json* usage = add::at_pointer(value, "/response/usage"); usage && usage->is_object()) {
        const auto refuse = [&](const std::string& key) {
          if (std::find(capture.invalid_billing_fields.begin(), capture.invalid_billing_fields.end(), key) ==
              capture.invalid_billing_fields.end())
            capture.invalid_billing_fields.push_back(key);
        };
        const auto check_word = [&](const char* key, std::string_view word) {
          auto it = usage->find(key);
          if (it == usage->end() || it->is_null()) return;
          if (it->is_string() && it->get_ref<const std::string&>() == word) capture.billing_reported[key] = *it;
          else refuse(key);
        };
        check_word("usage_unit", "TOKEN");
        check_word("usage_source", "PROVIDER");
        check_word("billing_metric", "MILLION_TOKENS");
        if (auto it = usage->find("usage_estimated"); it != usage->end() && !it->is_null()) {
          if (it->is_boolean()) capture.billing_reported["usage_estimated"] = *it;
          else refuse("usage_estimated");
        }
        for (const char* key : {"estimated_billable_tokens", "billed_tokens", "billable_units"}) {
          auto it = usage->find(key);
          if (it == usage->end() || it->is_null()) continue;
          if (add::unsigned_value(&*it)) capture.billing_reported[key] = *it;
          else refuse(key);
        }
      }
    }
  }
  for (const char* p : {"/response/model", "/message/model", "/model"}) {
    const json* v = add::at_pointer(value, p);
    if (!v || !v->is_string()) continue;
    if (auto safe = safe_model_name(v->get_ref<const std::string&>())) {
      record->fields["reportedModel"] = *safe;
      break;
    }
  }
}

void record_json_body_usage(std::string_view body) {
  if (auto payload = find_error_payload(body)) record_reported_usage(*payload, std::nullopt);
}

void mark_protocol_retry() {
  auto record = add::current_record();
  if (!record) return;
  std::lock_guard lock(record->mutex);
  record->fields["exitReason"] = "protocol_retry";
  record->fields["elapsedMs"] = add::ms_since(record->mark);
  record->fields["finishedAtUtcMs"] = add::utc_ms_now();
}

void mark_terminal_seen() {
  auto record = add::current_record();
  if (!record) return;
  std::lock_guard lock(record->mutex);
  if (record->usage_capture) record->usage_capture->terminal_seen = true;
}

std::vector<json> close_http_attempts(AttemptCollector& collector, const UpstreamError* call_error) {
  std::vector<json> out;
  const auto records = collector.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    HttpAttemptRecord& record = *records[i];
    std::lock_guard lock(record.mutex);
    json& f = record.fields;
    if (auto it = f.find("finishedAtUtcMs"); it == f.end() || it->is_null()) f["finishedAtUtcMs"] = add::utc_ms_now();
    std::uint64_t elapsed = 0;
    if (auto it = f.find("elapsedMs"); it != f.end() && add::unsigned_value(&*it)) {
      elapsed = *add::unsigned_value(&*it);
    } else {
      elapsed = add::ms_since(record.mark);
      f["elapsedMs"] = elapsed;
    }
    if (auto it = f.find("lastProgressMs"); it != f.end() && add::unsigned_value(&*it)) {
      const std::uint64_t last = *add::unsigned_value(&*it);
      f["lastProgressAgeMs"] = elapsed > last ? elapsed - last : 0;
    } else {
      f["lastProgressAgeMs"] = nullptr;
    }
    if (i + 1 == records.size()) {
      if (call_error) {
        const json* d = call_error->details && call_error->details->is_object() ? &*call_error->details : nullptr;
        const json* exit_reason = d && d->contains("exitReason") ? &d->at("exitReason") : nullptr;
        if (exit_reason && exit_reason->is_string()) f["exitReason"] = *exit_reason;
        else if (call_error->message == "aborted") f["exitReason"] = "cancelled";
        else if (call_error->status) f["exitReason"] = "http_error";
        else f["exitReason"] = "protocol_or_upstream_error";
        const json* phase = d && d->contains("timeoutPhase") ? &d->at("timeoutPhase") : nullptr;
        f["timeoutPhase"] = phase && phase->is_string() ? *phase : json(nullptr);
        if (call_error->message == "aborted") f["cancelSource"] = "caller_token";
      } else {
        f["exitReason"] = "completed";
      }
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace hadrel::llm
