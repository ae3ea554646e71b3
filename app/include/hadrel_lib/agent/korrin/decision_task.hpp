// A run's Korrin decision at its start: loop setup gathers the task text, the
// tier pair, the candidate tools and skills and starts the selection as a
// background task beside the run (the first model request never waits for
// it); the task asks the service under its 3-second bound, judges the answers,
// logs the advice and writes the run's decision slot. A cancelled run leaves
// the slot closed. Nothing here fails the run.
#pragma once

#include <hadrel_lib/agent/korrin/decision_questions.hpp>
#include <hadrel_lib/agent/korrin/decision_record.hpp>
#include <hadrel_lib/agent/korrin/decision_registry.hpp>
#include <hadrel_lib/agent/korrin/korrin_call.hpp>
#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/task_spawner.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::app::agent_korrin {

struct DecisionTaskInput {
  std::string run_id;  // the decision key
  bool shadow = false;
  std::string task;
  TierPair tiers;
  bool suppress_tier = false;
  std::vector<std::string> candidate_tools;
  std::vector<llm::LlmToolDef> tool_definitions;
  std::vector<SkillCandidate> skills;
  std::shared_ptr<const KorrinClient> client;
  std::chrono::milliseconds bound = kKorrinDecisionBound;
};

// The selection itself: the record of one decision (empty when nothing was asked).
boost::asio::awaitable<DecisionRecord> run_decision_selection(DecisionTaskInput in);

// The task body: the selection against the run's cancellation; the record goes
// into `slot`, which a cancelled or failed task leaves closed.
boost::asio::awaitable<void> run_decision_selection_task(DecisionTaskInput in, std::shared_ptr<DecisionSlot> slot,
                                                         util::CancellationToken cancel);

inline constexpr std::string_view kDecisionTaskName = "run-decision-selection";

// Everything loop setup hands to the start of a run's decision.
struct DecisionStartInput {
  std::string run_id;
  bool selection = false;  // the selection switch (environment, else the setting)
  bool shadow = false;
  bool settings_present = false;
  std::optional<std::string> task;  // latest_task_text of the session
  TierInputs tiers;
  bool suppress_tier = false;
  std::vector<llm::LlmToolDef> tools;  // the run's tool definitions
  std::string profile;                 // the run's profile name ("plan" in plan mode)
  // The skills that match the task; none: the build has no skills catalogue.
  std::function<std::vector<SkillCandidate>(const std::string& task)> skills;
  std::shared_ptr<const KorrinClient> client;
  util::CancellationToken cancel;
};

enum class DecisionStart { taken, pending, off, no_task, scheduled, refused };

// Takes a finished decision into the store, else starts one when selection is
// on and the session has a task text.
DecisionStart start_decision_selection(DecisionStartInput in, util::TaskSpawner* spawner);

}  // namespace hadrel::app::agent_korrin
