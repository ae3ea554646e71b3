#include <hadrel_llm/usage_ledger.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace usage_ledger_detail {

constexpr std::array<std::string_view, 12> kPurposeNames = {
    "answer",   "quick_answer", "subagent",     "compaction",         "checkpoint", "title",
    "routing",  "planning",     "verification", "permission_explanation", "vision", "knowledge"};

// Member names that carry credentials anywhere in the HTTP stack. No event
// member uses them today; a value under such a name never reaches the file.
constexpr std::array<std::string_view, 9> kSecretMemberNames = {
    "authorization", "proxy-authorization", "x-api-key", "api-key", "apikey", "api_key",
    "cookie",        "set-cookie",          "x-goog-api-key"};

bool is_secret_member(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  for (std::string_view secret : kSecretMemberNames)
    if (lower == secret) return true;
  return false;
}

void redact_secret_members(json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_member(it.key())) *it = "[redacted]";
      else redact_secret_members(*it);
    }
  } else if (value.is_array()) {
    for (json& item : value) redact_secret_members(item);
  }
}

// Creates every missing directory of `dir`, owner-only.
util::IoResult<void> create_ledger_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(util::IoError::from_errno(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return std::unexpected(util::IoError::from_errno(errno));
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::IoError::from_errno(errno));
  }
  return {};
}

util::IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::IoError::from_errno(errno));
    if (n == 0) return std::unexpected(util::IoError::make(util::IoErrorKind::Other, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

struct KindText {
  std::string_view name;
  std::string_view description;
};

KindText kind_text(const util::IoError& error) noexcept {
  if (error.os_error != 0) {
    switch (error.os_error) {
      case ENOENT: return {"NotFound", "entity not found"};
      case EACCES:
      case EPERM: return {"PermissionDenied", "permission denied"};
      case EEXIST: return {"AlreadyExists", "entity already exists"};
      case ENOSPC: return {"StorageFull", "no storage space"};
      case EDQUOT: return {"QuotaExceeded", "filesystem quota exceeded"};
      case EROFS: return {"ReadOnlyFilesystem", "read-only filesystem or storage medium"};
      case EISDIR: return {"IsADirectory", "is a directory"};
      case ENOTDIR: return {"NotADirectory", "not a directory"};
      case ELOOP: return {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"};
      case ENAMETOOLONG: return {"InvalidFilename", "invalid filename"};
      case EINVAL: return {"InvalidInput", "invalid input parameter"};
      case EFBIG: return {"FileTooLarge", "file too large"};
      case EBUSY: return {"ResourceBusy", "resource busy"};
      case EINTR: return {"Interrupted", "operation interrupted"};
      case EPIPE: return {"BrokenPipe", "broken pipe"};
      case ENOMEM: return {"OutOfMemory", "out of memory"};
      default: return {"Other", "other error"};
    }
  }
  switch (error.kind) {
    case util::IoErrorKind::NotFound: return {"NotFound", "entity not found"};
    case util::IoErrorKind::PermissionDenied: return {"PermissionDenied", "permission denied"};
    case util::IoErrorKind::AlreadyExists: return {"AlreadyExists", "entity already exists"};
    case util::IoErrorKind::InvalidInput: return {"InvalidInput", "invalid input parameter"};
    case util::IoErrorKind::InvalidData: return {"InvalidData", "invalid data"};
    case util::IoErrorKind::Other: break;
  }
  return {"Other", "other error"};
}

}  // namespace usage_ledger_detail

namespace uld = usage_ledger_detail;

std::optional<std::string_view> llm_call_purpose_name(LlmCallPurpose purpose) noexcept {
  const auto value = static_cast<std::size_t>(purpose);
  if (value < 1 || value > uld::kPurposeNames.size()) return std::nullopt;
  return uld::kPurposeNames[value - 1];
}

bool usage_ledger_enabled() {
  const char* value = std::getenv("HADREL_LLM_USAGE_LEDGER");
  return value != nullptr && std::string_view(value) == "on";
}

util::IoResult<void> validate_ledger_id(std::string_view id) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '~';
  };
  bool ok = !id.empty() && id.size() <= 128;
  for (char c : id) ok = ok && allowed(c);
  if (!ok) return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidInput, "invalid usage ledger id"));
  return {};
}

util::IoResult<UsageLedgerHandle> open_usage_ledger(const std::filesystem::path& dir, std::string_view file_name,
                                                    UsageLedgerScope::Kind scope, std::string_view start_kind,
                                                    bool exclusive) {
  if (auto made = uld::create_ledger_dirs(dir); !made) return std::unexpected(made.error());
  const std::filesystem::path file = dir / std::string(file_name);
  // O_EXCL with O_CREAT never follows a link at the last component; O_NOFOLLOW says so twice.
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : 0) | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::IoError::from_errno(errno));
  UsageLedgerHandle handle(new UsageLedgerScope(std::move(scope), util::UniqueFd(fd)));
  if (auto written = append_ledger_line(*handle, json{{"kind", start_kind}}); !written) {
    return std::unexpected(written.error());
  }
  return handle;
}

util::IoResult<UsageLedgerHandle> open_run_ledger(const std::filesystem::path& diagnostics_dir,
                                                  std::string_view root_run_id) {
  if (auto valid = validate_ledger_id(root_run_id); !valid) return std::unexpected(valid.error());
  return open_usage_ledger(diagnostics_dir / "llm-usage", fmt::format("run-{}.jsonl", root_run_id),
                           UsageLedgerScope::Run{std::string(root_run_id)}, "run_started", false);
}

util::IoResult<UsageLedgerHandle> open_manual_compaction_ledger(const std::filesystem::path& diagnostics_dir,
                                                                std::string_view session_id) {
  if (auto valid = validate_ledger_id(session_id); !valid) return std::unexpected(valid.error());
  std::string operation_id = random_uuid_v4_hex();
  const auto dir = diagnostics_dir / "llm-usage" / "manual-compaction" / fmt::format("session-{}", session_id);
  std::string file_name = fmt::format("operation-{}.jsonl", operation_id);
  return open_usage_ledger(dir, file_name,
                           UsageLedgerScope::ManualCompaction{std::string(session_id), std::move(operation_id)},
                           "operation_started");
}

util::IoResult<void> append_ledger_line(UsageLedgerScope& scope, json event) {
  std::string line;
  try {
    if (!event.is_object()) {
      return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidData, "usage ledger event is not an object"));
    }
    uld::redact_secret_members(event);
    event["schemaVersion"] = 1;
    if (const auto* run = std::get_if<UsageLedgerScope::Run>(&scope.scope_)) {
      event["rootRunId"] = run->root_run_id;
    } else if (const auto* op = std::get_if<UsageLedgerScope::ManualCompaction>(&scope.scope_)) {
      event["scopeKind"] = "manual_compaction";
      event["sessionId"] = op->session_id;
      event["operationId"] = op->operation_id;
    }
    line = event.dump();
    line.push_back('\n');
  } catch (const std::exception& e) {
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidData, e.what()));
  }
  std::lock_guard lock(scope.lock_);
  if (!scope.fd_.valid()) return {};
  if (auto written = uld::write_all(scope.fd_.get(), line); !written) {
    scope.fd_.reset();
    return std::unexpected(written.error());
  }
  return {};
}

void write_ledger_event(UsageLedgerScope& scope, json event) {
  // The scope's lock is released by the time the error line is written.
  auto written = append_ledger_line(scope, std::move(event));
  if (written) return;
  try {
    util::write_stderr_line(
        fmt::format("[{}] usage_ledger_write_error kind={}", "tolvane-llm", io_error_kind_name(written.error())));
  } catch (...) {
    // The error line is best effort, like the ledger itself.
  }
}

void finish_usage_ledger(UsageLedgerScope& scope) {
  const bool run = std::holds_alternative<UsageLedgerScope::Run>(scope.scope());
  write_ledger_event(scope, json{{"kind", run ? "run_finished" : "operation_finished"}});
}

UsageLedgerScope::~UsageLedgerScope() {
  try {
    ::hadrel::llm::write_ledger_event(*this, json{{"kind", "scope_drained"}});
  } catch (...) {
    // Building the event can only fail on allocation; the file still closes.
  }
}

void UsageLedgerScope::write_ledger_event(const json& event) { ::hadrel::llm::write_ledger_event(*this, event); }

UsageLedgerHandle current_usage_ledger_scope() {
  return std::dynamic_pointer_cast<UsageLedgerScope>(current_ledger_sink());
}

std::string_view io_error_kind_name(const util::IoError& error) noexcept { return uld::kind_text(error).name; }

std::string_view io_error_kind_description(const util::IoError& error) noexcept {
  return uld::kind_text(error).description;
}

UsageLedgerClient::UsageLedgerClient(std::shared_ptr<LlmClient> inner, UsageLedgerHandle scope)
    : inner_(std::move(inner)), scope_(std::move(scope)) {
  if (!inner_ || !scope_) std::abort();
}

std::optional<LlmCallError> UsageLedgerClient::check_cancelled(const LlmRequest& request) {
  return inner_->check_cancelled(request);
}

std::expected<LlmCompletion, LlmCallError> UsageLedgerClient::complete(LlmRequest request, LlmEventSink& on_event) {
  const LlmCallPurpose purpose = request.purpose;
  return with_ledger_scope(scope_, [&] {
    return with_call_purpose(purpose, [&] { return inner_->complete(std::move(request), on_event); });
  });
}

}  // namespace hadrel::llm
