// The settlement of a run's planning record when the run ends: an unplanned
// run is recorded as a direct answer, a plan that was ready, executing or
// skipped becomes settled, and the settlement is written to the run journal
// (with the plan row when there is a plan) before it is published.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/agent_run_record.hpp>
#include <hadrel_tools_core/types/run_planning.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kPlanningLedgerReadPrefix = "读取规划结算账本失败: ";
inline constexpr std::string_view kPlanningPersistFailedCode = "PLANNING_PERSIST_FAILED";
inline constexpr std::string_view kPlanningPersistFailedPrefix = "规划结算无法原子写入运行账本，未发布已结算状态：";

struct PlanningDecision {
  std::string word;  // "direct_answer", ...
  std::optional<std::string> text;
  std::optional<std::uint8_t> detail;
  bool operator==(const PlanningDecision&) const = default;
};

struct PlanningRecord {
  types::PlanningState state = types::PlanningState::assessing;
  bool frozen = false;  // the decision step leaves a frozen record alone
  std::optional<PlanningDecision> decision;
  std::optional<types::PlanSpecV2> plan;
  std::optional<std::string> reason;
  bool operator==(const PlanningRecord&) const = default;
};

// The run's planning record behind its own lock; the planning tool reads and
// replaces it as the run's planning state. Safe for concurrent use.
class SharedPlanningRecord final : public tools_core::RunPlanningPort {
 public:
  explicit SharedPlanningRecord(types::PlanningPolicy policy = types::PlanningPolicy::auto_) : policy_(policy) {}
  PlanningRecord clone() const;
  void replace(PlanningRecord record);

  // The record as a planning state: its stage, plan, replan reason and the
  // plan's depth when the decision names one.
  tools_core::RunPlanningState read_planning() const override;
  // A state written by the planning tool: the run has decided, so the record is frozen.
  void replace_planning(tools_core::RunPlanningState state) override;

 private:
  const types::PlanningPolicy policy_;
  mutable std::mutex mutex_;
  PlanningRecord record_;
};

PlanningRecord clone_planning_record(const SharedPlanningRecord& shared);

struct PlanningTransition {
  enum class Kind : std::uint8_t { skip, already_decided, decided_now };
  Kind kind = Kind::skip;
  types::PlanningState state = types::PlanningState::assessing;  // skip only
};
// Frozen: already decided. Assessing or reconnaissance: a direct answer, skipped. Else skip.
PlanningTransition decide_unassessed_planning(PlanningRecord& record);

struct PlanningSettled {
  PlanningRecord record;
  std::optional<std::string> reason;
};
std::optional<PlanningSettled> build_planning_settlement(bool settled, PlanningRecord record);

// The run, or "读取规划结算账本失败: " and the store's error.
std::expected<repos::AgentRunRecord, std::string> planning_ledger_read_error(
    db::DbResult<std::optional<repos::AgentRunRecord>> read);

// Clone, decide, map ready/executing/skipped to settled: the settlement to
// write, or none when the record is not settled.
std::optional<PlanningSettled> settle_planning_record(const SharedPlanningRecord& shared);

// "planned" with a plan, else "direct".
std::string_view planning_decision_word(const PlanningSettled& settled) noexcept;

// A failure of writing the settlement.
struct PlanningWriteFailure {
  bool read_failed = false;  // the run could not be read: a plain message
  std::string message;
};
// Reads the run and writes the "planning.settled" entry (with the plan row
// when there is a plan) in one transaction.
std::expected<void, PlanningWriteFailure> write_planning_settlement(db::DbConnection& conn, std::string_view run_id,
                                                                    std::string_view session_id,
                                                                    const PlanningSettled& settled);

}  // namespace hadrel::app::agent_loop
