// What the agent backend asks of the session store around its session
// methods: whether a session has a run in progress, the JSON-RPC errors that
// report a refusal to the desktop shell, the interface-language write and the
// working directory of a new run. Each call holds the core connection lock only
// around its own statements. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/provider_secrets.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::core {

inline constexpr std::int32_t kBackendInternalErrorCode = -32603;
inline constexpr std::string_view kSessionHasActiveRunCode = "session-has-active-run";
inline constexpr std::string_view kDeleteActionWord = "删除";
inline constexpr std::string_view kChangeWorkDirActionWord = "修改工作目录";

// A JSON-RPC error as the stdio host writes it; `data` is left out when absent.
struct BackendRpcError {
  std::int32_t code = kBackendInternalErrorCode;
  std::string message;
  std::optional<nlohmann::json> data;

  bool operator==(const BackendRpcError&) const = default;
};

// The agent backend's fields these operations read. Non-owning: the backend
// outlives every call.
struct AgentBackendView {
  const CoreState& core;
  std::filesystem::path root_dir;
  std::filesystem::path default_work_dir;
  repos::ProviderSecretStore& secrets;  // resolves provider keys while the settings load
};

// True when one of the live run ids (the backend's own live runs) belongs to
// the session, or the store shows a run of it in an active status. Both
// queries run under one hold of the lock; a database error becomes an
// internal error with its display text and no data.
std::expected<bool, BackendRpcError> session_has_active_run(const CoreState& state,
                                                            const std::vector<std::string>& live_run_ids,
                                                            std::string_view session_id);

// -32603 "会话仍有进行中的任务，无法<action>（session-has-active-run）" with
// data {"code":"session-has-active-run"}.
BackendRpcError active_run_rpc_error(std::string_view action);

// -32603 with the text as message; the session-has-active-run data when the
// text mentions that code anywhere.
BackendRpcError session_op_rpc_error(std::string_view error_text);

// Stores the normalised language in the preferences; a tag without a
// supported language writes nothing and succeeds.
std::expected<void, BackendRpcError> persist_ui_language(const AgentBackendView& backend, std::string_view tag);

// (working directory, root directory): the stored `workDir` trimmed, or the
// backend's default when that is blank; a failed settings load gives its text.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> resolve_backend_work_dir(
    const AgentBackendView& backend);

}  // namespace hadrel::core
