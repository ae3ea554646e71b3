#include <hadrel_lib/agent/run/permission_request.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <hadrel_agent_core/budget/run_budget_tracker.hpp>
#include <hadrel_agent_core/policy/tool_call_policy.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace permission_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kExplanationDeadline{5};
constexpr std::string_view kConfirmLine = "需要你确认后才会执行";

// What the hooks before the decision left for it.
struct HookEffects {
  bool blocked = false;
  bool blocked_by_approve = false;
  bool forced_approval = false;
  std::string block_message;
};

HookEffects apply_tool_hook(RegularTaskState& state, const std::optional<ToolHookOutcome>& hook) {
  HookEffects effects;
  if (!hook) return effects;
  const RunRecord& run = state.run;
  if (hook->decision == "deny") {
    effects.blocked = true;
  } else if (hook->decision == "approve") {
    if (run.unattended_without_approval()) {
      effects.blocked = true;
      effects.blocked_by_approve = true;
    } else if (run.unattended && run.interactive_approval) {
      effects.forced_approval = true;
    }
  } else if (hook->decision == "notice" && hook->message && !hook->message->empty()) {
    state.system_notes.push_back(fmt::format("[工具钩子] {}", *hook->message));
  }
  if (effects.blocked) {
    effects.block_message = hook->message && !hook->message->empty() ? *hook->message : "管理员配置了禁止此类调用";
    return effects;
  }
  if (hook->parameters) {
    if (auto overrides = sampling_overrides_from(*hook->parameters)) {
      state.sampling_overrides = std::move(*overrides);
      state.system_notes.emplace_back("[工具钩子] 已应用 chat.params 采样覆盖（后续模型轮次）。");
    }
  }
  return effects;
}

std::string hook_block_text(const HookEffects& effects) {
  if (effects.blocked_by_approve) {
    return fmt::format("[工具钩子] 该调用需人工审批，但当前为无人值守运行（定时任务/IM），已拒绝执行：{}", effects.block_message);
  }
  return fmt::format("[工具钩子] 该调用被规则拦截：{}", effects.block_message);
}

std::string deny_text(const RunRecord& run, const CallPermission& permission, bool rule_denied, bool timed_out) {
  if (rule_denied) return fmt::format("权限规则拒绝了该工具的执行（scope={}）。", permission.permission_key);
  if (timed_out) return permission_timeout_text(run.interactive_approval, types::is_intl_edition());
  return "用户拒绝了该工具的执行权限。";
}

std::optional<std::string> string_member(const nlohmann::json& metadata, const char* key) {
  if (!metadata.is_object()) return std::nullopt;
  auto found = metadata.find(key);
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> first_path(const nlohmann::json& metadata) {
  for (const char* key : {"path", "filePath", "file_path"}) {
    if (auto value = string_member(metadata, key)) return value;
  }
  return std::nullopt;
}

bool description_wants_card_title(std::string_view description) {
  const std::string_view trimmed = util::trim_unicode(description);
  return trimmed.empty() || trimmed.find("系统命令") != std::string_view::npos ||
         trimmed.find("管道") != std::string_view::npos || trimmed.find("链式") != std::string_view::npos;
}

// The explanation of the run's model within 5 seconds; none on any failure.
asio::awaitable<std::optional<PermissionExplanation>> ask_explanation(const RegularTaskState& state,
                                                                      std::shared_ptr<SideCompletionRequest> request,
                                                                      Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!state.ports.side_completion) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  try {
    auto answer = state.ports.side_completion(*request);
    auto expired = timer.async_wait(asio::use_awaitable);
    auto race = std::move(answer) || std::move(expired);
    auto ended = co_await std::move(race);
    if (ended.index() != 0) co_return std::nullopt;
    auto text = std::get<0>(std::move(ended));
    if (!text) co_return std::nullopt;
    co_return read_permission_explanation(*text);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

struct RequestFacts {
  std::string request_id;
  std::string description;
  nlohmann::json metadata;
  std::optional<std::string> command;
  std::optional<std::string> path;
  std::optional<std::string> cwd;
  std::optional<std::string> label;
  std::optional<agent_core::ApprovalCard> card;
  bool ask_model = false;
};

RequestFacts request_facts(const RegularTaskState& state, const PermissionStageInput& input) {
  RequestFacts facts;
  facts.request_id = util::generate_nanoid(util::kNanoidAlphabet, 12);
  facts.description = input.permission.description;
  facts.metadata = input.permission.metadata;
  facts.command = string_member(facts.metadata, "command");
  facts.path = first_path(facts.metadata);
  facts.cwd = string_member(facts.metadata, "cwd");
  facts.label = string_member(facts.metadata, "label");
  facts.card = state.approval_cards->build(agent_core::ApprovalCardInput{input.call.name, facts.description, facts.command,
                                                                          facts.path, facts.cwd, facts.label,
                                                                          input.permission.risk_tier});
  facts.ask_model = wants_model_explanation(facts.card ? facts.card->title : std::string(), input.call.name, facts.command);
  return facts;
}

ApprovalWait finish_request(RegularTaskState& state, const PermissionStageInput& input, RequestFacts facts,
                            const std::optional<PermissionExplanation>& explanation) {
  if (explanation) {
    facts.description = explanation->title;
    agent_core::attach_intent(facts.metadata, agent_core::ApprovalCard{explanation->title, explanation->body,
                                                                       explanation->impact, std::nullopt});
    facts.metadata["intent"]["note"] = kConfirmLine;
    facts.metadata["intentSource"] = "llm";
  } else {
    if (facts.card) {
      agent_core::attach_intent(facts.metadata, *facts.card);
      if (description_wants_card_title(facts.description)) facts.description = facts.card->title;
    }
    if (facts.metadata.is_object()) facts.metadata["intentSource"] = "rules";
  }
  if (input.call.name != "request_skill_acquisition" && facts.metadata.is_object()) {
    facts.metadata["approvalPersistable"] = input.permission.approval_persistable;
  }
  std::string metadata_text;
  try {
    metadata_text = facts.metadata.dump();
  } catch (const nlohmann::json::exception&) {
    metadata_text = "{}";
  }
  agent_core::pause_active_clock(state.budget_tracker);

  ApprovalWait wait;
  wait.request.request_id = facts.request_id;
  wait.request.session_id = state.run.session_id;
  wait.request.run_id = state.run.run_id;
  wait.request.tool = input.call.name;
  wait.request.description = facts.description;
  wait.request.permission_scope = input.permission.permission_key;
  if (!input.permission.edit_class.empty()) wait.request.kind = input.permission.edit_class;
  wait.request.metadata = std::move(metadata_text);
  wait.request.risk_tier = input.permission.risk_tier;
  wait.request.approval_persistable = input.permission.approval_persistable;
  wait.call_id = input.call.id;
  wait.interactive_approval = state.run.interactive_approval;
  return wait;
}

// The store job of a remembered answer; a named type, since a lambda written in
// a coroutine has no linkage and unity builds warn once the job's frame holds it.
struct RememberAnswerJob {
  std::string key;
  bool always;
  bool approved;
  std::string session;
  std::shared_ptr<core::CoreConnection> store;  // locked while the job runs

  std::optional<std::string> operator()(db::DbConnection& conn) const {
    const std::string_view action = approved ? "allow" : "deny";
    auto saved = always ? repos::save_permission_rule(conn, key, action)
                        : repos::save_scoped_permission_rule(conn, session, key, action);
    store->note_permission_rules_changed();
    if (!saved) return saved.error().text();
    return std::nullopt;
  }
};

// Saves a remembered answer; a failure is reported on standard error only.
asio::awaitable<void> remember_answer(const RegularTaskState& state, std::string key, bool always, bool approved) {
  RememberAnswerJob job{key, always, approved, state.run.session_id, state.store};
  auto task = run_store_job(state.store, std::move(job));
  auto failure = co_await std::move(task);
  if (failure) {
    util::write_stderr_line((always ? "[agent] 保存全局权限规则失败: " : "[agent] 保存会话权限规则失败: ") + *failure);
  }
}

void remember_refusal(RegularTaskState& state, const CallPermission& permission, const std::string& tool_name,
                      const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    state.denied_targets.insert(denied_target_entry(permission.permission_key, path));
    state.denied_targets.insert(denied_target_entry("*", path));
  }
  if (paths.empty() && permission.permission_key != "doom_loop") {
    state.denied_targets.insert(denied_target_entry(permission.permission_key, "tool:" + tool_name));
  }
}

std::vector<std::string> target_paths(const RegularTaskState& state, const CallPermission& permission) {
  auto paths = state.approval_policy->derive_target_paths(permission.permission_key, permission.metadata,
                                                          state.run.work_dir);
  return paths ? std::move(*paths) : std::vector<std::string>{};
}

// The decision before any asking; none when the user has to be asked.
struct Verdict {
  PermissionVerdict verdict = PermissionVerdict::ask;
  bool rule_denied = false;
};

// The refusals of a call that would have to be asked: an unattended run
// cannot wait, and a path or tool the user refused earlier is not asked again.
std::optional<PermissionDenied> refuse_without_asking(const RegularTaskState& state, const PermissionStageInput& input,
                                                      const std::vector<std::string>& paths) {
  const CallPermission& permission = input.permission;
  const RunRecord& run = state.run;
  if (run.unattended_without_approval()) {
    const bool external = permission.permission_key == "fs.write:external" || permission.edit_class == "external_path";
    std::string text = external ? "无人值守不能写工作区外（桌面等）。不要 search_mcp_tool，不要 ask_user，不要探测桌面路径。请把交付写到当前工作区 outputs/。"
                                : "当前为无人值守运行，此操作需要审批但无法等待确认，已拒绝执行（DontAsk）。";
    auto annotated = state.approval_policy->annotate_sandbox_hint(text, run.sandbox_profile_label, permission.permission_key);
    return PermissionDenied{annotated ? std::move(*annotated) : std::move(text)};
  }
  if (auto refused = find_denied_target(state.denied_targets, permission.permission_key, paths)) {
    return PermissionDenied{fmt::format(
        "本 run 已拒绝对路径 {} 的外部写/改权限。不要换工具再次申请同一路径；把中间文件放到工作区 work/，或改用用户已允许的路径。",
        *refused)};
  }
  if (paths.empty()) {
    auto earlier = state.approval_policy->denied_tool_message(state.denied_targets, permission.permission_key,
                                                               input.call.name);
    if (earlier && *earlier) return PermissionDenied{std::move(**earlier)};
  }
  return std::nullopt;
}

// The explanation when the card is not enough, then the request and its wait.
asio::awaitable<ApprovalAnswer> explain_and_wait(RegularTaskState& state, std::shared_ptr<const PermissionStageInput> input) {
  const Clock::time_point started = Clock::now();
  auto facts = std::make_shared<RequestFacts>(request_facts(state, *input));
  std::optional<PermissionExplanation> explanation;
  if (facts->ask_model) {
    auto request = std::make_shared<SideCompletionRequest>();
    request->system_prompt = explanation_system_prompt(state.run.language_tag);
    request->user_text = explanation_user_text(ExplanationFacts{input->call.name, input->permission.risk_tier,
                                                                facts->card, state.run.task_text, facts->command,
                                                                facts->path, facts->cwd});
    auto asked = ask_explanation(state, std::move(request), started + kExplanationDeadline);
    explanation = co_await std::move(asked);
  }
  auto waiting = await_approval(state, finish_request(state, *input, std::move(*facts), explanation), input->timeouts);
  co_return co_await std::move(waiting);
}

// What the answer means for the call, and the refusal the run remembers.
PermissionStageResult settle_answer(RegularTaskState& state, const PermissionStageInput& input,
                                    const std::vector<std::string>& paths, const ApprovalAnswer& answer) {
  agent_core::resume_active_clock(state.budget_tracker);
  if (answer.aborted || state.cancel.is_cancelled()) return PermissionCancelled{};
  if (!answer.approved && !answer.timed_out) remember_refusal(state, input.permission, input.call.name, paths);
  if (answer.approved) return PermissionAllowed{};
  return PermissionDenied{deny_text(state.run, input.permission, false, answer.timed_out)};
}

asio::awaitable<PermissionStageResult> ask_user(RegularTaskState& state, std::shared_ptr<const PermissionStageInput> input,
                                                std::shared_ptr<const std::vector<std::string>> paths) {
  auto asking = explain_and_wait(state, input);
  const ApprovalAnswer answer = co_await std::move(asking);
  PermissionStageResult result = settle_answer(state, *input, *paths, answer);
  const bool remember = !std::holds_alternative<PermissionCancelled>(result) &&
                        input->permission.approval_persistable && (answer.remember_always || answer.remember_session);
  if (remember) {
    auto saving = remember_answer(state, input->permission.permission_key, answer.remember_always, answer.approved);
    co_await std::move(saving);
  }
  co_return result;
}

asio::awaitable<PermissionStageResult> decide(RegularTaskState& state, std::shared_ptr<const PermissionStageInput> input) {
  const CallPermission& permission = input->permission;
  const RunRecord& run = state.run;
  const HookEffects effects = apply_tool_hook(state, input->tool_hook);
  if (effects.blocked) co_return PermissionDenied{hook_block_text(effects)};
  if (input->plugin_hooks.block_reason) {
    co_return PermissionDenied{fmt::format("[插件Hook] 该调用在最终审批前被拒绝：{}", *input->plugin_hooks.block_reason)};
  }
  const bool low_risk = permission.risk_tier < 2 && permission.access_flag && !permission.approval_required;
  if (run.unattended_without_approval() && !permission.unattended_exemption &&
      !(run.unattended_policy == UnattendedPolicy::dont_ask && low_risk)) {
    co_return PermissionDenied{"当前为无人值守运行（定时任务等），此电脑操作不允许执行；请在桌面会话操作或开启频道交互审批。"};
  }
  if (!permission.read_only) {
    if (auto refusal = agent_core::mode_refusal(run.permission_mode, run.run_mode, false)) {
      co_return PermissionDenied{std::move(*refusal)};
    }
  }
  auto lookup = lookup_stored_rule(state, permission.permission_key);
  const std::optional<std::string> rule = co_await std::move(lookup);

  Verdict verdict;
  if (run.unattended && run.interactive_approval && !permission.unattended_exemption) {
    verdict.verdict = rule == "deny" ? PermissionVerdict::deny : rule == "allow" ? PermissionVerdict::allow : PermissionVerdict::ask;
  } else {
    DecisionInputs inputs;
    inputs.stored_rule = rule;
    const bool required = permission.approval_required || effects.forced_approval;
    inputs.approval_required = required;
    inputs.policy_needs_approval = required || policy_needs_approval(state, permission);
    inputs.session_grant = state.session_grants.contains(permission.permission_key);
    inputs.sandboxed_external_write = sandboxed_external_write(permission, run.sandbox);
    verdict.verdict = combined_permission_decision(inputs);
  }
  verdict.rule_denied = rule == "deny";
  if (verdict.verdict == PermissionVerdict::allow) co_return PermissionAllowed{};
  if (verdict.verdict == PermissionVerdict::deny) {
    co_return PermissionDenied{deny_text(run, permission, verdict.rule_denied, false)};
  }
  auto paths = std::make_shared<const std::vector<std::string>>(target_paths(state, permission));
  if (auto refused = refuse_without_asking(state, *input, *paths)) co_return std::move(*refused);
  auto asking = ask_user(state, std::move(input), std::move(paths));
  co_return co_await std::move(asking);
}

}  // namespace permission_detail

boost::asio::awaitable<PermissionStageResult> decide_permission(RegularTaskState& state,
                                                                std::shared_ptr<const PermissionStageInput> input) {
  return permission_detail::decide(state, std::move(input));
}

}  // namespace hadrel::app::agent_run
