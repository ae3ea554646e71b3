// The tool execution ledger in shadow mode: one durable `tool_executions`
// row per effectful call of a durable-ledger run, opened and claimed (with a
// 60-second lease) just before the tool runs and closed with its outcome
// afterwards. The ledger never changes what a call does or returns: every
// ledger failure and every mismatch with the live outcome becomes a runtime
// observation and a warning line, and the call goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::core {
class CoreConnection;
}  // namespace hadrel::core

namespace hadrel::app::agent_run {

struct LedgerContext {
  std::string run_id;
  std::string session_id;
  bool durable_ledger = false;
};

// What the claim hands back to the dispatch.
struct LedgerClaim {
  std::string row_id;
  std::string run_id;
  std::string tool_call_id;
  std::string tool_name;
  types::ToolExecutionState status = types::ToolExecutionState::ready;
  std::int64_t revision = 0;
  bool claimed = false;
  bool receipt_capable = false;
};

inline constexpr std::int64_t kLedgerLeaseMs = 60'000;
inline constexpr int kLedgerClaimAttempts = 32;

// The arguments with object members in ascending byte order of their keys,
// as compact JSON; none when they cannot be written (text that is not UTF-8).
std::optional<std::string> canonical_tool_arguments(const nlohmann::json& arguments);

// Lower-case hex SHA-256 of the tool name, a newline and the canonical arguments.
std::string tool_action_sha256(std::string_view tool_name, std::string_view canonical_arguments);

// Opens and claims the row. None when the ledger is off for the call (switch
// off, or a `pure_read` tool) or when it failed (reported).
boost::asio::awaitable<std::optional<LedgerClaim>> ledger_begin(std::shared_ptr<core::CoreConnection> store,
                                                                LedgerContext context,
                                                                std::optional<std::string> assistant_message_id,
                                                                std::string tool_call_id, std::string tool_name,
                                                                nlohmann::json arguments,
                                                                tools_core::ToolEffectProfile effect);

// After an output that is not an error. `receipt` is the receipt of a
// receipt-capable tool (none when it returned none); `receipt_error` its read failure.
boost::asio::awaitable<void> ledger_complete_success(std::shared_ptr<core::CoreConnection> store, LedgerContext context,
                                                     LedgerClaim claim, std::optional<nlohmann::json> receipt,
                                                     std::optional<std::string> receipt_error);

// After an error output.
boost::asio::awaitable<void> ledger_complete_failure(std::shared_ptr<core::CoreConnection> store, LedgerContext context,
                                                     LedgerClaim claim, std::string output_text,
                                                     std::optional<std::string> error_origin);

// The observation and the warning line of one ledger problem.
void report_ledger_mismatch(const LedgerContext& context, std::string_view tool_name, std::string_view call_id,
                            std::string_view stage, std::string_view reason, std::string_view detail);

// Steps of the ledger exposed for their tests: the claim transaction over a
// stored row, with the clock it compares leases against.
struct LedgerClaimResult {
  std::optional<LedgerClaim> claim;
  std::optional<std::string> not_claimable;  // "claim returned no row" and kin
  std::optional<std::string> write_error;
};
LedgerClaimResult claim_ledger_row(db::DbConnection& conn, const std::string& run_id, const std::string& tool_call_id,
                                   const std::string& tool_name, bool receipt_capable, std::int64_t now_ms);

}  // namespace hadrel::app::agent_run
