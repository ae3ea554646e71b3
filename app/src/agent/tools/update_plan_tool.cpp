#include <hadrel_lib/agent/tools/update_plan_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/setup/run_setup_utils.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/plan_spec_document.hpp>
#include <hadrel_repos/run_plans_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/todo_item.hpp>
#include <hadrel_tools_core/types/agent_tool.hpp>
#include <hadrel_tools_core/types/blocking_task.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_tools {
namespace update_plan_tool_detail {

using nlohmann::json;
using tools_core::RunPlanningState;
using tools_core::ToolOutput;
using types::PlanningDepth;
using types::PlanningState;

constexpr std::string_view kNext = "继续执行；有实质进展时再调用 update_plan 更新步骤状态。不要在正文复述步骤全文。";
constexpr std::string_view kNeedSteps =
    "请提供非空 steps 或 plan，每项含 title（或 step）及 status，例如 {\"steps\":[{\"title\":\"核对输入\",\"status\":"
    "\"pending\"}]}；单步直接执行可显式使用 decision=direct。";
constexpr std::string_view kBriefNeedsSteps =
    "brief/deep 计划至少需要一个 steps（或 plan）条目，例如 {\"steps\":[{\"title\":\"核对输入\",\"status\":\"pending\"}]}"
    "；仅 goal/assumptions/unknowns 不构成步骤。关键信息不清楚时先向用户澄清，再提交真实步骤。";

std::string invalid_plan(std::string_view message) { return "invalid plan: " + std::string(message); }
std::string invalid_transition(std::string_view action, PlanningState stage) {
  return fmt::format("planning action {} is invalid from {}", action, types::word_of(stage));
}

ToolOutput schema_error(std::string text) {
  ToolOutput out = tools_core::tool_output_error(std::move(text));
  out.error_class = tools_core::ToolErrorClass::schema;
  return out;
}

std::optional<std::string> trimmed_text(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string text(util::trim_unicode(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// A present list that is not null or empty gives its trimmed, non-blank texts; otherwise the active plan's.
std::vector<std::string> text_list(const json& args, std::string_view key, const std::vector<std::string>* active) {
  auto it = args.find(key);
  if (it != args.end() && !it->is_null() && !(it->is_array() && it->empty())) {
    std::vector<std::string> out;
    if (!it->is_array()) return out;
    for (const auto& item : *it) {
      if (!item.is_string()) continue;
      std::string text(util::trim_unicode(item.get_ref<const std::string&>()));
      if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
  }
  return active ? *active : std::vector<std::string>{};
}

json plan_view(const types::PlanSpecV2& plan) {
  json steps = json::array();
  for (const auto& step : plan.steps) {
    steps.push_back({{"id", step.id}, {"status", std::string(types::word_of(step.status))}, {"title", step.title}});
  }
  return {{"planId", plan.plan_id}, {"steps", std::move(steps)}, {"version", plan.version}};
}

ToolOutput success_text(const types::PlanSpecV2& plan, std::string_view message) {
  json out = {{"currentPlan", plan_view(plan)}, {"message", message}, {"next", kNext}};
  return tools_core::tool_output_text(out.dump());
}

// Stores the plan with its "planning.updated" event when the run has a ledger row.
ToolOutput write_ledger(const std::string& db_path, const repos::RunPlanWrite& write, const json& payload) {
  auto conn = db::open_db_connection(db_path);
  if (!conn) return tools_core::tool_output_error("计划未生效：无法打开运行账本，快照未提交：" + conn.error().text());
  auto row = repos::get_agent_run(*conn, write.run_id);
  if (!row) return tools_core::tool_output_error("计划未生效：无法确认运行账本，快照未提交：" + row.error().text());
  if (!*row) return tools_core::tool_output_text("");
  auto stored = repos::upsert_run_plan(*conn, write, "planning.updated", payload);
  if (!stored) return tools_core::tool_output_error("计划未生效：计划快照与事件提交失败：" + stored.error().text());
  return tools_core::tool_output_text("");
}

// Replaces the session's to-do list with the plan's steps; the stored list, or none when the store failed.
ToolOutput mirror_todos(const std::string& db_path, const std::string& session_id, std::vector<repos::TodoItem> items,
                        std::vector<repos::TodoItem>& stored) {
  auto conn = db::open_db_connection(db_path);
  if (!conn) return tools_core::tool_output_error(conn.error().text());
  auto previous = repos::get_session_todos(*conn, session_id);
  if (!previous) return tools_core::tool_output_error(previous.error().text());
  stored = normalize_todo_update(*previous, std::move(items));
  if (auto put = repos::put_session_todos(*conn, session_id, stored); !put) {
    return tools_core::tool_output_error(put.error().text());
  }
  return tools_core::tool_output_text("");
}

class UpdatePlanTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    // The schema never changes: built once, as every request offers it.
    static const json input_schema = update_plan_input_schema();
    tools_core::ToolDefinition def;
    def.name = std::string(kUpdatePlanName);
    def.description = std::string(kUpdatePlanToolDescription);
    def.input_schema = input_schema;
    def.read_only = true;
    def.destructive = false;
    def.idempotent = false;
    return def;
  }

 private:
  static json update_plan_input_schema() {
    const json text_list_schema = {{"type", "array"}, {"items", {{"type", "string"}}}};
    json constraints = text_list_schema;
    constraints["description"] = "Known limits affecting the approach or scope.";
    json assumptions = text_list_schema;
    assumptions["description"] = "Your working assumptions; do not present them as user-confirmed facts.";
    json unknowns = text_list_schema;
    unknowns["description"] = "Unresolved information that could change the approach or conclusion.";
    return {
        {"type", "object"},
        {"anyOf",
         json::array({{{"type", "object"}, {"required", {"steps"}}, {"properties", {{"steps", {{"type", "array"}, {"minItems", 1}}}}}},
                      {{"type", "object"}, {"required", {"plan"}}, {"properties", {{"plan", {{"type", "array"}, {"minItems", 1}}}}}},
                      {{"type", "object"}, {"required", {"decision"}}, {"properties", {{"decision", {{"const", "direct"}}}}}}})},
        {"properties",
         {{"explanation", {{"type", "string"}}},
          {"goal",
           {{"type", "string"},
            {"description",
             "The problem to solve and intended scope/use of the result; preserve the user's actual requirements."}}},
          {"steps",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"title", {{"type", "string"}}},
                {"step", {{"type", "string"}}},
                {"id", {{"type", "string"}}},
                {"status",
                 {{"type", "string"},
                  {"enum", {"pending", "inProgress", "in_progress", "completed", "blocked", "skipped"}}}}}}}},
            {"description",
             "Required nonempty checklist unless decision=direct. Each item has title (or step) and status. Goal, "
             "assumptions and unknowns alone are not a plan."}}},
          {"plan",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"step", {{"type", "string"}}},
                {"title", {{"type", "string"}}},
                {"status", {{"type", "string"}, {"enum", {"pending", "inProgress", "in_progress", "completed"}}}}}}}}}},
          {"decision", {{"type", "string"}, {"enum", {"direct", "brief", "deep"}}}},
          {"planId", {{"type", "string"}}},
          {"baseVersion", {{"type", "integer"}, {"minimum", 1}}},
          {"version", {{"type", "integer"}, {"minimum", 1}}},
          {"changeReason", {{"type", "string"}}},
          {"constraints", constraints},
          {"assumptions", assumptions},
          {"unknowns", unknowns},
          {"risks", text_list_schema}}},
    };
  }

 public:

  boost::asio::awaitable<ToolOutput> execute(json arguments, const tools_core::ToolContext& context) const override {
    const json args = arguments.is_object() ? std::move(arguments) : json::object();
    if (!context.planning) co_return tools_core::tool_output_error("计划未生效：本次运行没有规划状态");

    // 1. The decision word counts only when it is one of the three.
    std::optional<PlanningDepth> word;
    if (auto text = trimmed_text(args, "decision")) {
      if (*text == "direct" || *text == "brief" || *text == "deep") word = *types::parse_planning_depth(*text);
    }
    // 4. The planning state, read once (a copy).
    RunPlanningState state = context.planning->read_planning();
    const std::optional<types::PlanSpecV2>& active = state.active_plan;
    const auto steps_error = [&active](std::string message) {
      std::string text = "steps 参数无效：" + message;
      if (active) text += fmt::format(" 当前 planId={}，baseVersion={}。", active->plan_id, active->version);
      return schema_error(std::move(text));
    };
    // 2 and 3. The raw steps, normalised and decoded.
    std::vector<types::PlanStepV2> steps;
    for (std::string_view key : {"steps", "plan", "plans"}) {
      auto it = args.find(key);
      if (it == args.end()) continue;
      auto normalised = normalize_plan_steps(*it);
      if (!normalised) co_return steps_error(std::move(normalised.error()));
      for (const auto& element : *normalised) {
        auto step = repos::plan_step_from_json_value(element);
        if (!step) co_return steps_error(std::move(step.error().message));
        steps.push_back(std::move(*step));
      }
      break;
    }
    const bool steps_given = !steps.empty();
    // 5. The decision.
    PlanningDepth decision = PlanningDepth::brief;
    if (word) {
      decision = *word;
    } else if (active) {
      decision = active->depth == PlanningDepth::direct && steps_given ? PlanningDepth::brief : active->depth;
    } else if (!steps_given) {
      co_return schema_error(std::string(kNeedSteps));
    }
    // 6. Without steps only a direct decision goes on.
    if (!steps_given) {
      auto checked = effective_decision(decision, {}, state.policy);
      if (!checked) co_return tools_core::tool_output_error(std::move(checked.error()));
      if (*checked != PlanningDepth::direct) co_return schema_error(std::string(kBriefNeedsSteps));
    }
    // 7 and 8. Goal and change reason.
    std::string goal = trimmed_text(args, "goal").value_or("");
    if (goal.empty() && active && !util::is_blank(active->goal)) goal = std::string(util::trim_unicode(active->goal));
    if (goal.empty()) goal = std::string(util::trim_unicode(context.goal));
    if (goal.empty()) goal = "task";
    std::optional<std::string> change_reason = trimmed_text(args, "changeReason");
    if (!change_reason) change_reason = trimmed_text(args, "explanation");
    // 9 and 10. The merged steps and the final decision.
    steps = merge_plan_steps(std::move(steps), active);
    if (std::ranges::any_of(steps, [](const types::PlanStepV2& s) { return util::is_blank(s.title); })) {
      co_return tools_core::tool_output_error("每个步骤需要 title（或 step）");
    }
    auto final_decision = effective_decision(decision, steps, state.policy);
    if (!final_decision) co_return tools_core::tool_output_error(std::move(final_decision.error()));
    // 11. The plan record.
    types::PlanSpecV2 plan;
    plan.plan_id = active ? active->plan_id : "plan-" + util::generate_nanoid(12);
    plan.run_id = context.run_id;
    plan.version = active ? active->version + 1 : 1;
    plan.policy = state.policy;
    plan.depth = *final_decision;
    plan.goal = std::move(goal);
    plan.constraints = text_list(args, "constraints", active ? &active->constraints : nullptr);
    plan.assumptions = text_list(args, "assumptions", active ? &active->assumptions : nullptr);
    plan.unknowns = text_list(args, "unknowns", active ? &active->unknowns : nullptr);
    plan.risks = text_list(args, "risks", active ? &active->risks : nullptr);
    plan.steps = std::move(steps);
    plan.change_reason = change_reason;

    // 12 to 14. The transition.
    std::expected<RunPlanningState, std::string> next = std::unexpected(std::string());
    bool revision = true;
    if (active && plan_content_equal(*active, plan)) {
      bool progress = false;
      for (const auto& old_step : active->steps) {
        auto same = std::ranges::find_if(plan.steps, [&old_step](const types::PlanStepV2& s) { return s.id == old_step.id; });
        if (same != plan.steps.end() && same->status != old_step.status) progress = true;
      }
      if (!progress) co_return success_text(*active, "计划已是最新，无需重复提交");
      plan.change_reason = "progress_update";
      next = restore_active_plan(state.policy, plan, PlanningState::executing, state.last_replan_reason);
      revision = false;
    }
    if (revision) {
      RunPlanningState copy = state;
      if (copy.stage == PlanningState::executing) {
        if (!plan.change_reason) plan.change_reason = "checklist_update";
        if (auto replan = request_replan(copy, *plan.change_reason); !replan) {
          co_return tools_core::tool_output_error("无法进入重规划：" + replan.error());
        }
      }
      auto submitted = submit_plan(copy, plan);
      if (submitted) submitted = start_execution(copy);
      next = submitted ? std::expected<RunPlanningState, std::string>(std::move(copy))
                       : std::unexpected(std::move(submitted.error()));
    }
    if (!next) co_return tools_core::tool_output_error("计划未生效：" + next.error());
    const std::string word_text(types::word_of(plan.depth));

    // 15. The run ledger.
    json payload = {{"state", "executing"},
                    {"decision", word_text},
                    {"plan", json::parse(repos::plan_spec_to_json(plan))},
                    {"reason", plan.change_reason ? json(*plan.change_reason) : json(nullptr)},
                    {"planDecision", word_text},
                    {"planStepCount", plan.steps.size()},
                    {"todoUpdateNonempty", !plan.steps.empty()}};
    repos::RunPlanWrite write{context.run_id, context.session_id, plan, next->last_replan_reason,
                              static_cast<std::int64_t>(context.run_generation), PlanningState::executing};
    tools_core::BlockingToolJob ledger = [db = context.main_db_path, write = std::move(write), payload = std::move(payload)] {
      return write_ledger(db, write, payload);
    };
    auto written = co_await tools_core::run_blocking_tool_job(std::move(ledger));
    if (!written) co_return tools_core::tool_output_error("计划未生效：计划快照与事件提交失败：" + written.error());
    if (written->is_error) co_return std::move(*written);

    // 16 and 17. The run's state, then the event.
    context.planning->replace_planning(*next);
    if (context.events) {
      context.events->emit(agent_runtime::PlanningUpdatedEvent{context.run_id, context.session_id,
                                                               PlanningState::executing, word_text, std::nullopt,
                                                               std::nullopt});
    }
    // 18. The session's to-do list mirrors the steps; a store failure leaves the plan in force.
    std::vector<repos::TodoItem> items = agent_setup::seed_todo_items(std::nullopt, plan.steps);
    auto stored = std::make_shared<std::vector<repos::TodoItem>>();
    tools_core::BlockingToolJob mirror = [db = context.main_db_path, session = context.session_id,
                                          items = std::move(items), stored] {
      return mirror_todos(db, session, items, *stored);
    };
    auto mirrored = co_await tools_core::run_blocking_tool_job(std::move(mirror));
    if (mirrored && !mirrored->is_error && context.events) {
      context.events->emit(agent_runtime::TodoUpdateEvent{context.run_id, *stored});
    }
    co_return success_text(plan, plan.depth == PlanningDepth::direct ? "已登记单步执行决策" : "计划与进度已更新");
  }
};

}  // namespace update_plan_tool_detail

std::expected<void, std::string> submit_plan(tools_core::RunPlanningState& state, const types::PlanSpecV2& plan) {
  namespace d = update_plan_tool_detail;
  using types::PlanningPolicy;
  if (state.policy == PlanningPolicy::never) return std::unexpected(d::invalid_plan("the never policy cannot submit a plan"));
  if (state.stage != types::PlanningState::assessing && state.stage != types::PlanningState::reconnaissance &&
      state.stage != types::PlanningState::replanning) {
    return std::unexpected(d::invalid_transition("submit_plan", state.stage));
  }
  if (auto valid = types::validate_plan_spec(plan); !valid) return std::unexpected(d::invalid_plan(valid.error()));
  if (plan.policy != state.policy) {
    return std::unexpected(d::invalid_plan(fmt::format("plan policy {} does not match runtime policy {}",
                                                       types::word_of(plan.policy), types::word_of(state.policy))));
  }
  if (state.policy == PlanningPolicy::always && plan.depth == types::PlanningDepth::direct) {
    return std::unexpected(d::invalid_plan("the always policy requires brief or deep planning"));
  }
  if (state.active_plan) {
    if (plan.plan_id != state.active_plan->plan_id) {
      return std::unexpected(d::invalid_plan("a revision must retain the active planId"));
    }
    if (plan.version <= state.active_plan->version) {
      return std::unexpected(fmt::format("plan version must increase monotonically (current={}, submitted={})",
                                         state.active_plan->version, plan.version));
    }
    if (!plan.change_reason || util::is_blank(*plan.change_reason)) {
      return std::unexpected(d::invalid_plan("a revised plan requires changeReason"));
    }
  }
  state.active_plan = plan;
  state.last_change_reason = plan.change_reason;
  state.decision = plan.depth;
  state.stage = types::PlanningState::ready;
  return {};
}

std::expected<void, std::string> start_execution(tools_core::RunPlanningState& state) {
  if (state.stage != types::PlanningState::ready && state.stage != types::PlanningState::skipped) {
    return std::unexpected(update_plan_tool_detail::invalid_transition("start_execution", state.stage));
  }
  state.stage = types::PlanningState::executing;
  return {};
}

std::expected<void, std::string> request_replan(tools_core::RunPlanningState& state, std::string_view reason) {
  namespace d = update_plan_tool_detail;
  if (state.policy == types::PlanningPolicy::never) {
    return std::unexpected(d::invalid_plan("the never policy cannot enter replanning"));
  }
  if (state.stage != types::PlanningState::executing) return std::unexpected(d::invalid_transition("request_replan", state.stage));
  if (util::is_blank(reason)) return std::unexpected(d::invalid_plan("replanning requires a reason"));
  state.last_replan_reason = std::string(reason);
  state.stage = types::PlanningState::replanning;
  return {};
}

std::expected<tools_core::RunPlanningState, std::string> restore_active_plan(types::PlanningPolicy policy,
                                                                             const types::PlanSpecV2& plan,
                                                                             types::PlanningState target,
                                                                             std::optional<std::string> last_replan_reason) {
  namespace d = update_plan_tool_detail;
  if (policy == types::PlanningPolicy::never) {
    return std::unexpected(d::invalid_plan("the never policy cannot restore an active plan"));
  }
  if (plan.policy != policy) {
    return std::unexpected(d::invalid_plan(fmt::format("plan policy {} does not match runtime policy {}",
                                                       types::word_of(plan.policy), types::word_of(policy))));
  }
  tools_core::RunPlanningState state;
  state.policy = policy;
  if (auto submitted = submit_plan(state, plan); !submitted) return std::unexpected(std::move(submitted.error()));
  if (target == types::PlanningState::executing || target == types::PlanningState::settled) {
    if (auto started = start_execution(state); !started) return std::unexpected(std::move(started.error()));
    state.stage = target;
  }
  state.last_replan_reason = std::move(last_replan_reason);
  return state;
}

tools_core::ToolHandle make_update_plan_tool() { return std::make_shared<update_plan_tool_detail::UpdatePlanTool>(); }

}  // namespace hadrel::app::agent_tools
