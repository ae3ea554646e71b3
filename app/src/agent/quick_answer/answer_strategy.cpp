#include <hadrel_lib/agent/quick_answer/answer_strategy.hpp>

#include <hadrel_core/session_todos.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/run/obs_journal.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_lib/agent/tools/background_subagents.hpp>
#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

#include <chrono>
#include <limits>

namespace hadrel::app::quick_answer {
namespace answer_strategy_detail {

const std::vector<std::string> kDefaultSuites = {"core", "office", "browser", "computer_use", "shell"};

// Message kinds of user-role rows the system wrote itself.
bool is_genuine_user_input(const repos::MessageRecord& m) {
  if (m.role != "user") return false;
  if (!m.source) return true;
  const std::string_view kind = util::trim_unicode(*m.source);
  return kind != "gate" && kind != "system" && kind != "delivery_audit";
}

}  // namespace answer_strategy_detail

using namespace answer_strategy_detail;

std::string_view quick_answer_reason(const AnswerStrategyInputs& in) {
  if (!in.local_default_mode) return "nonlocal_or_mode";
  if (in.explicit_work) return "explicit_work";
  if (in.attachments) return "attachments";
  if (in.active_work) return "active_work";
  if (in.same_run_continuation) return "same_run_continuation";
  if (in.custom_execution) return "custom_execution";
  if (in.history_size > kHistoryBudget) return "history_budget";
  return "quick";
}

QuickAnswerSwitches QuickAnswerSwitches::from_environment() {
  QuickAnswerSwitches switches;
  switches.intl_edition = types::is_intl_edition();
  switches.quick_answer_env = util::env_var("HADREL_QUICK_ANSWER");
  switches.explicit_routing_env = util::env_var("HADREL_EXPLICIT_ANSWER_ROUTING");
  return switches;
}

bool quick_answer_env_off(const std::optional<std::string>& value) {
  if (!value || !util::is_valid_utf8(*value)) return false;
  const std::string_view word = util::trim_unicode(*value);
  return word == "0" || word == "false" || word == "off";
}

bool explicit_routing_enabled(const QuickAnswerSwitches& switches, std::string_view api_style,
                              std::string_view provider_id) {
  if (switches.intl_edition) return false;
  if (api_style != "auto" && api_style != "responses") return false;
  if (switches.explicit_routing_env) {
    const std::string_view word = util::trim_unicode(*switches.explicit_routing_env);
    if (word == "1" || word == "true" || word == "on") return true;
    if (word == "0" || word == "false" || word == "off") return false;
  }
  return provider_id == "tolvane-velmora";
}

std::uint64_t history_size(const std::vector<repos::MessageRecord>& page) {
  if (page.size() >= kHistoryPageSize) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t size = 0;
  for (const auto& m : page) {
    size += util::char_count(m.content);
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) size += call.arguments.size();
    }
  }
  return size;
}

const repos::MessageRecord* current_input(const std::vector<repos::MessageRecord>& page) {
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    if (is_genuine_user_input(*it)) return &*it;
  }
  return nullptr;
}

bool constraint_budget_exceeded(const std::optional<std::string>& constraints,
                                const std::optional<std::string>& preferences,
                                const std::optional<std::string>& memory) {
  std::uint64_t total = 0;
  for (const auto* text : {&constraints, &preferences, &memory}) {
    if (*text) total += util::char_count(**text);
  }
  return total > kConstraintBudget;
}

nlohmann::json answer_strategy_metadata(std::string_view strategy, std::uint32_t extra_classifier_calls) {
  return nlohmann::json{{"strategy", strategy}, {"extraClassifierCalls", extra_classifier_calls}};
}

void record_answer_strategy(const agent_run::RunParams& run, std::string_view strategy, std::string_view reason) {
  auto conn = db::open_db_connection(run.paths.db_path.string());
  if (!conn) return;
  const std::uint32_t extra = run.cells->quick_answer.get().extra_classifier_calls;
  agent_run::record_gate_verdict(*conn, agent_run::RunIdentity{run.run_id, run.session_id}, kGateName, true,
                                 std::string(reason), answer_strategy_metadata(strategy, extra));
}

std::expected<GatheredInputs, std::string> gather_answer_strategy_inputs(db::DbConnection& conn,
                                                                         const agent_run::RunParams& run) {
  GatheredInputs out;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  auto page = repos::list_session_messages_page(conn, run.session_id, std::nullopt, kHistoryPageSize);
  if (!page) return std::unexpected(std::string(kHistoryReadPrefix) + page.error().text());
  out.page = std::move(*page);
  const auto* input = current_input(out.page);
  out.has_current_input = input != nullptr;
  if (!input) return out;
  out.history_ms = elapsed_ms();
  auto settings = repos::get_setting_value(conn, "system");
  if (!settings) return std::unexpected(std::string(kSettingsReadPrefix) + settings.error().text());
  out.configuration_ms = elapsed_ms() - out.history_ms;

  AnswerStrategyInputs& in = out.inputs;
  const bool restricted = run.permission_mode && util::trim_unicode(*run.permission_mode) == "restricted";
  in.local_default_mode = run.source == types::RunSource::local && run.mode == "execute" && !restricted;
  const bool hinted = input->run_hints && !(*input->run_hints == repos::RunHints{});
  const bool narrowed_suites = !run.tool_suites.empty() && run.tool_suites != kDefaultSuites;
  in.explicit_work = hinted || narrowed_suites;
  for (const auto& m : out.page) {
    if (m.attachments && !m.attachments->empty()) in.attachments = true;
    if (m.role == "assistant" && m.run_id && *m.run_id == run.run_id) in.same_run_continuation = true;
  }
  bool open_todo = false;
  if (run.core) {
    if (auto todos = core::get_session_todo_view(*run.core, run.session_id)) {
      for (const auto& item : *todos) open_todo = open_todo || item.status == "in_progress" || item.status == "pending";
    }
  }
  in.active_work = open_todo || jobs::JobRegistry::instance().count_running_session_jobs(run.session_id) > 0 ||
                   agent_tools::count_running_background_subagents(run.session_id) > 0;
  in.history_size = history_size(out.page);
  return out;
}

nlohmann::json answer_strategy_prepare_payload(std::uint64_t history_ms, std::uint64_t configuration_ms,
                                               std::uint64_t total_ms, std::uint64_t history_chars,
                                               std::size_t tool_count) {
  const std::uint64_t spent = history_ms + configuration_ms;
  return nlohmann::json{{"historyMs", history_ms},
                        {"configurationMs", configuration_ms},
                        {"preferencesAndAssemblyMs", total_ms > spent ? total_ms - spent : 0},
                        {"totalMs", total_ms},
                        {"historyChars", history_chars},
                        {"toolCount", tool_count}};
}

}  // namespace hadrel::app::quick_answer
