// The answer strategy of a run: before loop setup assembles the full tool
// set it offers the run to the quick-answer branch, which either steps aside
// ("work": the full loop goes on) or answers the run with one light model
// request ("quick"). The branch is off in the international edition, which
// is the edition this core is built as; `QuickAnswerSwitches` makes it
// testable. Every decision but a switch-off leaves a gate verdict.
#pragma once

#include <hadrel_repos/message_record.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
class DbConnection;
}
namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::quick_answer {

inline constexpr std::uint32_t kHistoryPageSize = 65;
inline constexpr std::uint64_t kHistoryBudget = 12000;
inline constexpr std::uint64_t kConstraintBudget = 4000;
inline constexpr std::string_view kGateName = "answer_strategy";
inline constexpr std::string_view kHistoryReadPrefix = "读取轻量上下文失败：";
inline constexpr std::string_view kSettingsReadPrefix = "读取运行配置失败：";

struct AnswerStrategyInputs {
  std::uint64_t history_size = 0;
  bool local_default_mode = false;
  bool explicit_work = false;
  bool attachments = false;
  bool active_work = false;
  bool same_run_continuation = false;
  bool custom_execution = false;
};

// The first reason of the table that applies: "nonlocal_or_mode",
// "explicit_work", "attachments", "active_work", "same_run_continuation",
// "custom_execution", "history_budget", else "quick".
std::string_view quick_answer_reason(const AnswerStrategyInputs& inputs);

// What switches the branch on or off; the defaults are this build's.
struct QuickAnswerSwitches {
  bool intl_edition = true;
  std::optional<std::string> quick_answer_env;     // HADREL_QUICK_ANSWER
  std::optional<std::string> explicit_routing_env;  // HADREL_EXPLICIT_ANSWER_ROUTING
  static QuickAnswerSwitches from_environment();
};

// HADREL_QUICK_ANSWER trimmed and exactly "0", "false" or "off".
bool quick_answer_env_off(const std::optional<std::string>& value);

// On only for the API styles auto and responses outside the international
// edition: the environment's "1"/"true"/"on" or "0"/"false"/"off" (trimmed),
// else on exactly for the gateway provider.
bool explicit_routing_enabled(const QuickAnswerSwitches& switches, std::string_view api_style,
                              std::string_view provider_id);

// Characters of the loaded messages' texts plus the bytes of their tool-call
// arguments; the largest value when the page came back full.
std::uint64_t history_size(const std::vector<repos::MessageRecord>& page);

// The newest genuine user input of the page (oldest-first), if any.
const repos::MessageRecord* current_input(const std::vector<repos::MessageRecord>& page);

// Trusted constraints, preferences and memory together over 4000 characters.
bool constraint_budget_exceeded(const std::optional<std::string>& constraints,
                                const std::optional<std::string>& preferences,
                                const std::optional<std::string>& memory);

// {"strategy": ..., "extraClassifierCalls": n}.
nlohmann::json answer_strategy_metadata(std::string_view strategy, std::uint32_t extra_classifier_calls);

// Records the gate verdict; nothing when the store cannot be opened.
void record_answer_strategy(const agent_run::RunParams& run, std::string_view strategy, std::string_view reason);

// The decision inputs read from the run and the store; the failure text of a
// store read ends the branch.
struct GatheredInputs {
  AnswerStrategyInputs inputs;
  std::vector<repos::MessageRecord> page;  // oldest first
  bool has_current_input = false;
  std::uint64_t history_ms = 0;        // until the current input was found
  std::uint64_t configuration_ms = 0;  // the settings read after that
};

inline constexpr std::string_view kPrepareObservation = "answer_strategy_prepare";
// The timing record of a prepared light answer; preparation never counts below 0.
nlohmann::json answer_strategy_prepare_payload(std::uint64_t history_ms, std::uint64_t configuration_ms,
                                               std::uint64_t total_ms, std::uint64_t history_chars,
                                               std::size_t tool_count);
std::expected<GatheredInputs, std::string> gather_answer_strategy_inputs(db::DbConnection& conn,
                                                                         const agent_run::RunParams& run);

}  // namespace hadrel::app::quick_answer
