// Diagnostics of the memory engine's structured-JSON model calls. When capture
// is on, each call fills one record with the request it sent and, per HTTP
// attempt, what came back; when the record is dropped a background task writes
// one pretty-printed JSON file per attempt into the diagnostics directory
// ("memory-json-<ms>-<sequence>.json"), with credentials and personal data
// redacted and bodies capped, and keeps only the 20 newest such files. Nothing
// in the system reads them back; every failure of the writer is swallowed.
//
// A record belongs to its call (REQUIRES: external synchronization); writers
// serialise on one process-wide lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::core::memory {

class PersonalDataRedaction;

inline constexpr std::size_t kDiagnosticsBodyLimit = 524288;
inline constexpr std::size_t kDiagnosticsMetadataLimit = 256;
inline constexpr std::size_t kDiagnosticsFilesKept = 20;
inline constexpr std::string_view kDiagnosticsFilePrefix = "memory-json-";
inline constexpr std::string_view kOmittedMetadata = "[OMITTED:metadata_limit]";
inline constexpr std::string_view kRedactedCredential = "[REDACTED:credential]";

struct MemoryLlmHttpAttempt {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string_view phase;  // "assistant_json_parsed", "assistant_json_invalid", "assistant_text_missing", ...
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> response_bytes;
  std::optional<std::string> response_body;
  std::optional<std::string_view> response_omitted_reason;  // e.g. "body_limit"
  std::optional<std::string> reported_model;
  std::optional<std::string> response_status;
  std::optional<std::string> incomplete_reason;
  std::optional<std::uint16_t> http_status;
  std::uint32_t http_attempt = 0;
};

struct MemoryLlmDiagnosticsRecord {
  std::filesystem::path directory;
  std::string requested_model;
  std::optional<std::string> request_text;  // the request body as sent, when captured
  std::vector<std::string> secrets;         // credential values to redact wherever they occur
  std::vector<MemoryLlmHttpAttempt> attempts;
  std::optional<std::string> job_id;
  std::optional<std::string> schema_digest;
  std::uint64_t parse_round = 0;
  std::uint64_t request_bytes = 0;
  std::uint32_t attempts_in_round = 0;
  bool request_over_limit = false;
  bool capturing = false;  // the model port's own flag while it fills the record
};

// A record that is written out when dropped: on the current runtime's blocking
// pool when it holds an attempt, else it is freed. Move-only.
class MemoryLlmDiagnostics {
 public:
  explicit MemoryLlmDiagnostics(MemoryLlmDiagnosticsRecord record) : record_(std::move(record)) {}
  MemoryLlmDiagnostics(MemoryLlmDiagnostics&& other) noexcept : record_(std::exchange(other.record_, std::nullopt)) {}
  MemoryLlmDiagnostics& operator=(MemoryLlmDiagnostics&& other) noexcept;
  MemoryLlmDiagnostics(const MemoryLlmDiagnostics&) = delete;
  MemoryLlmDiagnostics& operator=(const MemoryLlmDiagnostics&) = delete;
  ~MemoryLlmDiagnostics();

  MemoryLlmDiagnosticsRecord& record() { return *record_; }
  void add_attempt(MemoryLlmHttpAttempt attempt) { record_->attempts.push_back(std::move(attempt)); }

 private:
  std::optional<MemoryLlmDiagnosticsRecord> record_;
};

// What the memory model port knows of a call when it starts capturing.
struct MemoryLlmCallFacts {
  std::filesystem::path directory;
  std::string requested_model;
  std::optional<std::string> job_id;
  const nlohmann::json* output_schema = nullptr;
  std::string_view request_body;
  std::uint64_t parse_round = 0;
  std::vector<std::string> secrets;
};

// The record of one call: a model id over 256 bytes is replaced by
// "[OMITTED:metadata_limit]", a job id over 256 bytes is left out, the schema
// digest is the SHA-256 of the schema's compact JSON, and a request body over
// 524,288 bytes is not kept (the over-limit flag says so).
MemoryLlmDiagnostics begin_memory_llm_diagnostics(MemoryLlmCallFacts facts);

// Milliseconds since the Unix epoch on the real-time clock; 0 before the epoch.
std::uint64_t now_unix_millis();

// Credentials (as written, JSON-escaped once and twice) replaced by
// "[REDACTED:credential]", then personal data through the context.
std::string redact_diagnostic_text(const MemoryLlmDiagnosticsRecord& record, PersonalDataRedaction& redaction,
                                   std::string_view text);

// Writes the files of the record with a fresh context of the installed
// personal-data redaction; writes nothing while none is installed, as
// unredacted personal data must not reach the files.
void write_memory_llm_diagnostics(MemoryLlmDiagnosticsRecord record);
// The same with the given context.
void write_memory_llm_diagnostics_with(MemoryLlmDiagnosticsRecord record, PersonalDataRedaction& redaction);

// The dropper's step: hands a record with attempts to the current runtime's
// blocking pool; frees it otherwise. Never waits.
void drop_memory_llm_diagnostics(MemoryLlmDiagnosticsRecord record);

}  // namespace hadrel::core::memory
