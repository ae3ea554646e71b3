// The usage ledger: an opt-in JSON-lines trail of the model calls of one agent
// run or one manual compaction. A scope owns one append-only file; the HTTP
// attempts and the usage normalisation write into the scope installed on the
// calling thread (LedgerSinkSlot), and the scope writes "scope_drained" and
// closes its file when its last handle goes.
//
// Model calls block their thread, so the current scope and call purpose live in
// thread-local slots installed around the blocking call (with_ledger_scope,
// with_call_purpose). A call made on another thread sees no scope unless the
// caller installs its captured handle there too.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::llm {

class UsageLedgerScope;
using UsageLedgerHandle = std::shared_ptr<UsageLedgerScope>;

// One ledger file shared by every holder of a handle. Safe for concurrent use:
// one mutex covers exactly one line write.
class UsageLedgerScope final : public UsageLedgerSink {
 public:
  struct Run {
    std::string root_run_id;
  };
  struct ManualCompaction {
    std::string session_id;
    std::string operation_id;
  };
  using Kind = std::variant<Run, ManualCompaction>;

  // Writes "scope_drained" unless a write failed before, then closes the file.
  ~UsageLedgerScope() override;
  UsageLedgerScope(const UsageLedgerScope&) = delete;
  UsageLedgerScope& operator=(const UsageLedgerScope&) = delete;

  const Kind& scope() const noexcept { return scope_; }

  // The attempts' sink: write_ledger_event of this scope.
  void write_ledger_event(const nlohmann::json& event) override;

 private:
  UsageLedgerScope(Kind scope, util::UniqueFd fd) noexcept : scope_(std::move(scope)), fd_(std::move(fd)) {}

  friend util::IoResult<UsageLedgerHandle> open_usage_ledger(const std::filesystem::path& dir,
                                                             std::string_view file_name, UsageLedgerScope::Kind scope,
                                                             std::string_view start_kind, bool exclusive);
  friend util::IoResult<void> append_ledger_line(UsageLedgerScope& scope, nlohmann::json event);

  const Kind scope_;
  std::mutex lock_;
  util::UniqueFd fd_;  // guarded by lock_; closed for good after a failed write
};

// The name of a call purpose ("answer" ... "knowledge"); none for 0 and unknown values.
std::optional<std::string_view> llm_call_purpose_name(LlmCallPurpose purpose) noexcept;

// True only when HADREL_LLM_USAGE_LEDGER is exactly "on". Read at every call.
bool usage_ledger_enabled();

// 1 to 128 bytes of ASCII letters, digits, '-', '_' or '~'; else an
// invalid-input error "invalid usage ledger id".
util::IoResult<void> validate_ledger_id(std::string_view id);

// Creates `dir` (and missing parents, mode 0700), creates `file_name` in it as a
// new file (mode 0600, never through a symbolic link; an `exclusive` open fails
// when it exists, any other appends to it) and writes the start event
// {"kind": start_kind} before handing out the handle.
util::IoResult<UsageLedgerHandle> open_usage_ledger(const std::filesystem::path& dir, std::string_view file_name,
                                                    UsageLedgerScope::Kind scope, std::string_view start_kind,
                                                    bool exclusive = true);

// <diagnostics>/llm-usage/run-<root run id>.jsonl, started with "run_started";
// a resumed run with the same id appends to its file.
util::IoResult<UsageLedgerHandle> open_run_ledger(const std::filesystem::path& diagnostics_dir,
                                                  std::string_view root_run_id);

// <diagnostics>/llm-usage/manual-compaction/session-<id>/operation-<fresh id>.jsonl,
// started with "operation_started".
util::IoResult<UsageLedgerHandle> open_manual_compaction_ledger(const std::filesystem::path& diagnostics_dir,
                                                                std::string_view session_id);

// Adds "schemaVersion" and the scope's keys, serialises the event as one compact
// line and appends it with one write-all under the scope's lock. A write error
// closes the file for good; writes to a closed file do nothing.
util::IoResult<void> append_ledger_line(UsageLedgerScope& scope, nlohmann::json event);

// append_ledger_line; a failure becomes one standard-error line
// "[tolvane-llm] usage_ledger_write_error kind=<kind name>". Never fails the caller.
void write_ledger_event(UsageLedgerScope& scope, nlohmann::json event);

// Writes "run_finished" or "operation_finished"; the caller keeps its handle.
void finish_usage_ledger(UsageLedgerScope& scope);

// A new handle of the scope installed on the calling thread, if any.
UsageLedgerHandle current_usage_ledger_scope();

// Name of an I/O error's kind ("NotFound", "PermissionDenied", "AlreadyExists",
// "StorageFull", "InvalidInput", "InvalidData", ...) and its description
// ("entity not found", "entity already exists", "invalid input parameter", ...),
// for the write-error line and the callers' warnings.
std::string_view io_error_kind_name(const util::IoError& error) noexcept;
std::string_view io_error_kind_description(const util::IoError& error) noexcept;

// Runs `body` on this thread with `scope` as the current ledger scope.
template <class F>
decltype(auto) with_ledger_scope(UsageLedgerHandle scope, F&& body) {
  LedgerSinkSlot slot(std::move(scope));
  return std::forward<F>(body)();
}

// Runs `body` with the purpose's name as the current call purpose when the
// purpose is not 0 and a ledger scope is current; otherwise runs it unchanged.
template <class F>
decltype(auto) with_call_purpose(LlmCallPurpose purpose, F&& body) {
  std::optional<CallPurposeSlot> slot;
  if (const auto name = llm_call_purpose_name(purpose); name && current_ledger_sink()) slot.emplace(std::string(*name));
  return std::forward<F>(body)();
}

// An LlmClient that runs each call of its inner client with its scope and the
// request's purpose installed. Safe for concurrent use.
class UsageLedgerClient final : public LlmClient {
 public:
  // REQUIRES: both non-null.
  UsageLedgerClient(std::shared_ptr<LlmClient> inner, UsageLedgerHandle scope);
  std::optional<LlmCallError> check_cancelled(const LlmRequest& request) override;
  std::expected<LlmCompletion, LlmCallError> complete(LlmRequest request, LlmEventSink& on_event) override;

 private:
  std::shared_ptr<LlmClient> inner_;
  UsageLedgerHandle scope_;
};

}  // namespace hadrel::llm
