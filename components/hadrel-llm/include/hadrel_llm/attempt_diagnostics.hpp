// Diagnostics records of the HTTP attempts of one model call. A call installs
// an attempt collector on its thread (AttemptCollectorScope); the operations
// below write to the newest record of the current collector and do nothing
// without one. Records are shared between the attempt and the call's end,
// each behind its own mutex; the collector's lock is never held while a
// record's lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_timeouts.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

inline constexpr std::size_t kMaxAttemptRecords = 32;

struct AttemptUsageCapture {
  std::map<std::string, nlohmann::json> raw_counters;  // pointer -> number or null
  std::vector<std::string> invalid_counters;
  bool terminal_seen = false;
  bool terminal_usage_seen = false;
  bool delta_usage_seen = false;
  std::map<std::string, nlohmann::json> billing_reported;
  std::vector<std::string> invalid_billing_fields;
};

struct HttpAttemptRecord {
  std::mutex mutex;
  std::chrono::steady_clock::time_point mark;
  std::optional<AttemptUsageCapture> usage_capture;
  nlohmann::json fields = nlohmann::json::object();
  nlohmann::json route;  // null until recorded
  std::string purpose = "unclassified";
  bool official_anthropic_host = false;
  bool gateway_route = false;
  std::vector<std::string> notes;
};

// The records of one call in opening order, at most kMaxAttemptRecords. Safe for concurrent use.
class AttemptCollector {
 public:
  // False when full (the record is not kept).
  bool push(std::shared_ptr<HttpAttemptRecord> record);
  std::shared_ptr<HttpAttemptRecord> newest() const;
  std::shared_ptr<HttpAttemptRecord> first() const;
  std::vector<std::shared_ptr<HttpAttemptRecord>> records() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HttpAttemptRecord>> records_;
};

// The collector of the call running on this thread, or null.
std::shared_ptr<AttemptCollector> current_attempt_collector() noexcept;

// Installs a collector for the calling thread for its lifetime (nests).
class AttemptCollectorScope {
 public:
  explicit AttemptCollectorScope(std::shared_ptr<AttemptCollector> collector) noexcept;
  ~AttemptCollectorScope();
  AttemptCollectorScope(const AttemptCollectorScope&) = delete;
  AttemptCollectorScope& operator=(const AttemptCollectorScope&) = delete;

 private:
  std::shared_ptr<AttemptCollector> previous_;
};

// Port of the usage trail: a sink for ledger events. While one is installed on
// the thread, attempts keep a usage capture and route facts and send events.
class UsageLedgerSink {
 public:
  virtual ~UsageLedgerSink() = default;
  virtual void write_ledger_event(const nlohmann::json& event) = 0;
};

// The ledger sink and purpose name current on this thread (none by default).
std::shared_ptr<UsageLedgerSink> current_ledger_sink() noexcept;
std::optional<std::string> current_call_purpose_name();

// Installs a ledger sink for the calling thread for its lifetime, restoring the
// previous one after (nests). A blocking model call sees it on every layer.
class LedgerSinkSlot {
 public:
  explicit LedgerSinkSlot(std::shared_ptr<UsageLedgerSink> sink) noexcept;
  ~LedgerSinkSlot();
  LedgerSinkSlot(const LedgerSinkSlot&) = delete;
  LedgerSinkSlot& operator=(const LedgerSinkSlot&) = delete;

 private:
  std::shared_ptr<UsageLedgerSink> previous_;
};

// Installs a call-purpose name for the calling thread likewise.
class CallPurposeSlot {
 public:
  explicit CallPurposeSlot(std::optional<std::string> purpose_name) noexcept;
  ~CallPurposeSlot();
  CallPurposeSlot(const CallPurposeSlot&) = delete;
  CallPurposeSlot& operator=(const CallPurposeSlot&) = delete;

 private:
  std::optional<std::string> previous_;
};

// 32 lower-case hex digits of a fresh random version-4 UUID, no hyphens.
std::string random_uuid_v4_hex();

// "hd-<kind>-<32 hex digits of a random v4 UUID>".
std::string new_attempt_id(std::string_view prefix);

// A model name whose "/"-separated segments are all safe identifiers, or none.
std::optional<std::string> safe_model_name(std::string_view text);

// Opens a record and appends it to the current collector; returns its httpAttemptId.
std::string open_http_attempt(const HeaderList& extra_headers, const LlmTimeouts& timeouts, std::string_view wire_label);
void record_requested_settings(const nlohmann::json& body);
void record_route(std::string_view provider_id, std::string_view endpoint_url, const nlohmann::json& body,
                  std::string_view format_word);
// The "x-request-id" header to add, unless the extra headers carry one already.
HeaderList request_id_header(const HeaderList& extra_headers, std::string_view http_attempt_id);
void record_send_started();
void record_headers_received(std::uint16_t status, const HeaderList& response_headers, std::string_view final_url);
void record_progress(std::string_view kind);
void record_transport_progress(std::uint64_t chunk_length);
void record_transport_failure(std::string_view stage, bool timeout, const std::optional<std::string>& io_error_kind,
                              std::optional<std::int32_t> os_error_code);
void record_reported_ids(const nlohmann::json& value);
void record_reported_usage(const nlohmann::json& value, std::optional<std::string_view> event_name);
void record_json_body_usage(std::string_view body);
void mark_protocol_retry();
void mark_terminal_seen();
// Whether the newest record of the current call has seen its response headers.
bool current_attempt_headers_received();

// Closes every record (rule set of the call's end) and returns copies of their fields.
std::vector<nlohmann::json> close_http_attempts(AttemptCollector& collector, const UpstreamError* call_error);

}  // namespace hadrel::llm
