#include <hadrel_core/memory/llm_diagnostics.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_core/memory/personal_data_redaction.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::core::memory {
namespace llm_diagnostics_detail {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kBodyLimitReason = "body_limit";
constexpr std::string_view kRedactedBodyLimitReason = "redacted_body_limit";

std::mutex& writer_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<std::uint64_t>& file_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence;
}

// The JSON string escaping of a text, without the quotes.
std::string json_escaped(std::string_view text) {
  const std::string quoted = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

template <class T>
json optional_number(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A body as it goes into a file: converted, redacted and kept within the limit.
struct PreparedBody {
  std::optional<std::string> text;
  bool omitted_here = false;
};

PreparedBody prepare_body(const MemoryLlmDiagnosticsRecord& record, PersonalDataRedaction& redaction,
                          std::string_view bytes) {
  std::string redacted = redact_diagnostic_text(record, redaction, util::utf8_lossy(bytes));
  if (redacted.size() > kDiagnosticsBodyLimit) return PreparedBody{std::nullopt, true};
  return PreparedBody{std::move(redacted), false};
}

struct PreparedRequest {
  json text;
  json omitted_reason;
  bool truncated = false;
};

PreparedRequest prepare_request(const MemoryLlmDiagnosticsRecord& record, PersonalDataRedaction& redaction) {
  if (record.request_over_limit) return PreparedRequest{nullptr, std::string(kBodyLimitReason), true};
  PreparedBody body = prepare_body(record, redaction, record.request_text.value_or(std::string()));
  if (body.omitted_here) return PreparedRequest{nullptr, std::string(kRedactedBodyLimitReason), true};
  return PreparedRequest{std::move(*body.text), nullptr, false};
}

json attempt_json(const MemoryLlmDiagnosticsRecord& record, const MemoryLlmHttpAttempt& attempt,
                  PersonalDataRedaction& redaction, const PreparedRequest& request, const json& requested_model,
                  const json& job_id) {
  auto redacted = [&](const std::optional<std::string>& text) {
    return text ? json(redact_diagnostic_text(record, redaction, *text)) : json(nullptr);
  };
  json response_text = nullptr;
  std::optional<std::string_view> omitted = attempt.response_omitted_reason;
  if (attempt.response_body) {
    PreparedBody body = prepare_body(record, redaction, *attempt.response_body);
    if (body.text) response_text = std::move(*body.text);
    if (!omitted && body.omitted_here) omitted = kRedactedBodyLimitReason;
  }
  const std::uint64_t retained = record.attempts.size();
  const std::uint64_t in_round = record.attempts_in_round;
  return json{
      {"schemaVersion", 1},
      {"surface", "memory-json"},
      {"jobId", job_id},
      {"requestedModel", requested_model},
      {"reportedModel", redacted(attempt.reported_model)},
      {"schemaSha256", optional_text(record.schema_digest)},
      {"parseRound", record.parse_round},
      {"httpAttempt", attempt.http_attempt},
      {"httpAttemptsInRound", record.attempts_in_round},
      {"retainedHttpAttempts", retained},
      {"droppedHttpAttempts", in_round > retained ? in_round - retained : 0},
      {"startedAtMs", attempt.started_at_ms},
      {"httpStatus", optional_number(attempt.http_status)},
      {"phase", std::string(attempt.phase)},
      {"responseStatus", redacted(attempt.response_status)},
      {"incompleteReason", redacted(attempt.incomplete_reason)},
      {"usage", {{"inputTokens", optional_number(attempt.input_tokens)}, {"outputTokens", optional_number(attempt.output_tokens)}}},
      {"requestText", request.text},
      {"requestBytes", record.request_bytes},
      {"requestTruncated", request.truncated},
      {"requestOmittedReason", request.omitted_reason},
      {"responseText", std::move(response_text)},
      {"responseBytes", optional_number(attempt.response_bytes)},
      {"responseTruncated", omitted == kBodyLimitReason || omitted == kRedactedBodyLimitReason},
      {"responseOmittedReason", omitted ? json(std::string(*omitted)) : json(nullptr)},
      {"bodyLimitBytes", kDiagnosticsBodyLimit},
      {"redacted", true},
      {"encoding", "UTF-8; invalid bytes replaced"},
      {"evidenceBoundary",
       "Redacted HTTP body text; not unmodified wire bytes. Port parse success does not certify memory application."},
  };
}

std::string next_file_name() {
  return std::string(kDiagnosticsFilePrefix) + std::to_string(now_unix_millis()) + "-" +
         std::to_string(file_sequence().fetch_add(1)) + ".json";
}

// Keeps the newest diagnostics files; other entries are never touched. False
// when the directory cannot be listed.
bool prune_diagnostics_files(const fs::path& dir) {
  struct Entry {
    std::optional<fs::file_time_type> modified;
    std::string name;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code status_ec;
    if (it->symlink_status(status_ec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kDiagnosticsFilePrefix) || !name.ends_with(".json")) continue;
    std::error_code time_ec;
    const auto modified = it->last_write_time(time_ec);
    entries.push_back(Entry{time_ec ? std::nullopt : std::optional(modified), name, it->path()});
  }
  if (ec) return false;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.modified != b.modified) return !a.modified || (b.modified && *a.modified < *b.modified);
    return a.name < b.name;
  });
  if (entries.size() <= kDiagnosticsFilesKept) return true;
  for (std::size_t i = 0; i + kDiagnosticsFilesKept < entries.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(entries[i].path, remove_ec);
  }
  return true;
}

bool write_new_file(const fs::path& dir, const std::string& name, const std::string& text) {
  auto temp = util::TempFile::create_in(dir);
  if (!temp) return false;
  if (!temp->write_all(text)) return false;
  return temp->persist_noclobber(dir / name).has_value();
}

}  // namespace llm_diagnostics_detail

namespace lld = llm_diagnostics_detail;

MemoryLlmDiagnostics& MemoryLlmDiagnostics::operator=(MemoryLlmDiagnostics&& other) noexcept {
  if (this != &other) {
    if (record_) drop_memory_llm_diagnostics(std::move(*record_));
    record_ = std::exchange(other.record_, std::nullopt);
  }
  return *this;
}

MemoryLlmDiagnostics::~MemoryLlmDiagnostics() {
  if (record_) drop_memory_llm_diagnostics(std::move(*record_));
}

MemoryLlmDiagnostics begin_memory_llm_diagnostics(MemoryLlmCallFacts facts) {
  MemoryLlmDiagnosticsRecord record;
  record.directory = std::move(facts.directory);
  record.requested_model = facts.requested_model.size() > kDiagnosticsMetadataLimit ? std::string(kOmittedMetadata)
                                                                                    : std::move(facts.requested_model);
  if (facts.job_id && facts.job_id->size() <= kDiagnosticsMetadataLimit) record.job_id = std::move(facts.job_id);
  if (facts.output_schema) {
    record.schema_digest = util::sha256_hex(facts.output_schema->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  record.request_bytes = facts.request_body.size();
  if (facts.request_body.size() <= kDiagnosticsBodyLimit) {
    record.request_text = std::string(facts.request_body);
  } else {
    record.request_over_limit = true;
  }
  record.parse_round = facts.parse_round;
  record.secrets = std::move(facts.secrets);
  record.capturing = true;
  return MemoryLlmDiagnostics(std::move(record));
}

std::uint64_t now_unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string redact_diagnostic_text(const MemoryLlmDiagnosticsRecord& record, PersonalDataRedaction& redaction,
                                   std::string_view text) {
  std::string out(text);
  for (const std::string& secret : record.secrets) {
    const std::string once = lld::json_escaped(secret);
    const std::string twice = lld::json_escaped(once);
    for (const std::string* form : {&twice, &once, &secret}) lld::replace_all(out, *form, kRedactedCredential);
  }
  return redaction.redact(out);
}

void write_memory_llm_diagnostics_with(MemoryLlmDiagnosticsRecord record, PersonalDataRedaction& redaction) {
  try {
    std::lock_guard lock(lld::writer_mutex());
    const lld::PreparedRequest request = lld::prepare_request(record, redaction);
    const nlohmann::json model = redact_diagnostic_text(record, redaction, record.requested_model);
    const nlohmann::json job =
        record.job_id ? nlohmann::json(redact_diagnostic_text(record, redaction, *record.job_id)) : nlohmann::json(nullptr);
    std::vector<std::string> files;
    files.reserve(record.attempts.size());
    for (const MemoryLlmHttpAttempt& attempt : record.attempts) {
      files.push_back(lld::attempt_json(record, attempt, redaction, request, model, job)
                          .dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    std::error_code ec;
    std::filesystem::create_directories(record.directory, ec);
    if (ec || !std::filesystem::is_directory(record.directory, ec)) return;
    for (const std::string& text : files) {
      if (!lld::write_new_file(record.directory, lld::next_file_name(), text)) return;
      if (!lld::prune_diagnostics_files(record.directory)) return;
    }
  } catch (const std::exception&) {
    // The files are evidence only: a failed write leaves what was written.
  }
}

void write_memory_llm_diagnostics(MemoryLlmDiagnosticsRecord record) {
  std::unique_ptr<PersonalDataRedaction> redaction = new_personal_data_redaction();
  if (!redaction) {
    util::logger("tolvane::memory")->debug("memory diagnostics write skipped NOT_AVAILABLE_IN_BUILD");
    return;
  }
  write_memory_llm_diagnostics_with(std::move(record), *redaction);
}

void drop_memory_llm_diagnostics(MemoryLlmDiagnosticsRecord record) {
  if (record.attempts.empty()) return;
  util::Runtime* runtime = util::Runtime::current();
  if (!runtime) return;
  auto owned = std::make_shared<MemoryLlmDiagnosticsRecord>(std::move(record));
  boost::asio::post(runtime->blocking_executor(), [owned] { write_memory_llm_diagnostics(std::move(*owned)); });
}

}  // namespace hadrel::core::memory
