// The run's planning state as tools reach it: its policy, stage, active plan,
// last replan reason, last change reason and stored decision, behind the
// run's own lock. Implementations are safe for concurrent use; a read is a
// copy and a replacement replaces the whole state.
#pragma once

#include <optional>
#include <string>

#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::tools_core {

struct RunPlanningState {
  types::PlanningPolicy policy = types::PlanningPolicy::auto_;
  types::PlanningState stage = types::PlanningState::assessing;
  std::optional<types::PlanSpecV2> active_plan;
  std::optional<std::string> last_replan_reason;
  std::optional<std::string> last_change_reason;
  std::optional<types::PlanningDepth> decision;
  bool operator==(const RunPlanningState&) const = default;
};

class RunPlanningPort {
 public:
  virtual ~RunPlanningPort() = default;
  virtual RunPlanningState read_planning() const = 0;
  virtual void replace_planning(RunPlanningState state) = 0;
};

}  // namespace hadrel::tools_core
