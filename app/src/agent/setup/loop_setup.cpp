#include <hadrel_lib/agent/setup/loop_setup.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/memory/memory_host_port.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/korrin/decision_start.hpp>
#include <hadrel_lib/agent/run/terminal_ledger.hpp>
#include <hadrel_lib/agent/quick_answer/quick_answer.hpp>
#include <hadrel_lib/agent/setup/delivery_baseline.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_lib/provision/runtime_guidance.hpp>
#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_runtime/runtime_resolution.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_lib/agent/setup/run_lifecycle.hpp>
#include <hadrel_lib/agent/setup/run_registrations.hpp>
#include <hadrel_lib/agent/setup/run_setup_ops.hpp>
#include <hadrel_lib/agent/setup/run_setup_utils.hpp>
#include <hadrel_lib/agent/titler/session_titler.hpp>
#include <hadrel_lib/commands/runs/run_start_services.hpp>
#include <hadrel_llm/provider.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace loop_setup_detail {

using agent_run::RunParams;

const RunModelDetails* model_details(const RunParams& params) {
  return static_cast<const RunModelDetails*>(params.model_details.get());
}

bool uses_gateway_provider(const agent_core::ModelSelection& selection) {
  return llm::is_brantle_provider_id(selection.provider) || selection.provider_id == kGatewayProvider ||
         (selection.fallback_provider_id && *selection.fallback_provider_id == kContentProvider);
}

// The session's artifacts that carry a purpose, by their normalised path.
db::DbResult<std::map<std::string, std::string>> artifact_purposes(db::DbConnection& conn,
                                                                   std::string_view session_id) {
  auto params = db::db_params(std::string(session_id));
  if (!params) return std::unexpected(std::move(params.error()));
  auto rows = conn.query_rows(
      "SELECT path, logical_path, artifact_purpose FROM artifacts WHERE session_id = ? AND artifact_purpose IS NOT NULL",
      std::move(*params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::string, std::string> out;
  for (const auto& row : *rows) {
    auto path = row.get_string(0);
    auto purpose = row.get_opt_string(2);
    if (!path || !purpose || !*purpose) continue;
    out[types::normalize_artifact_path(*path)] = **purpose;
  }
  return out;
}

std::vector<repos::ToolHookRule> tool_hook_rules(db::DbConnection& conn) {
  auto stored = repos::get_setting_value(conn, "toolHooks");
  if (!stored || !*stored) return {};
  auto parsed = repos::parse_tool_hook_rules(**stored);
  return parsed ? std::move(*parsed) : std::vector<repos::ToolHookRule>{};
}

void start_titler(db::DbConnection& conn, const RunParams& run, const LoopSetupServices& services,
                  const agent_core::ModelSelection& selection) {
  agent_titler::claim_and_start_session_titler(conn, run.session_id, services.task_spawner, [&] {
    agent_titler::SessionTitlerInput input;
    input.selection = selection;
    input.profile_dir = run.paths.data_dir;
    input.disabled_model_ids = run.auto_disabled_model_ids;
    input.db_path = run.paths.db_path.string();
    input.client_language = run.language;
    input.model_client = services.model_client;
    input.run_id = run.run_id;
    input.sink = run.sink;
    input.run_cancel = run.cancel;
    input.gateway = services.titler_gateway;
    input.intl_edition = types::is_intl_edition();
    return input;
  });
}

// How loop setup goes on after the quick-answer branch: none for the full loop.
std::optional<LoopExit> quick_answer_exit(const quick_answer::QuickAnswerOutcome& outcome) {
  using Kind = quick_answer::QuickAnswerOutcome::Kind;
  switch (outcome.kind) {
    case Kind::continue_full:
      return std::nullopt;
    case Kind::finished:
      return LoopExit::ordinary(true);
    case Kind::queued_input:
      return LoopExit::ordinary(false);
    case Kind::cancelled:
      return LoopExit::cancelled();
    case Kind::failed:
      return LoopExit::failed(outcome.code, outcome.message, std::nullopt, std::nullopt, false);
    case Kind::incomplete:
      return LoopExit::incomplete(outcome.message, outcome.code);
  }
  return std::nullopt;
}

}  // namespace loop_setup_detail

using namespace loop_setup_detail;

bool host_channel_provider_auth_enabled() {
  const auto value = util::env_var("HADREL_HOST_CHANNEL_PROVIDER_AUTH");
  return value && *value == "1";
}

bool failed_read_replay_enabled() {
  const auto value = util::env_var("HADREL_FAILED_READ_REPLAY");
  if (!value) return true;
  const std::string word = util::ascii_lower(util::trim_unicode(*value));
  return !(word == "0" || word == "off" || word == "false" || word == "disabled");
}

std::optional<LoopExit> check_run_login(const RunParams& params,
                                        const std::vector<agent_core::ModelSelection>& candidates) {
  const bool token_absent = !params.login_token || params.login_token->empty();
  const bool gateway = !candidates.empty() && uses_gateway_provider(candidates.front());
  if (params.source == types::RunSource::channel && token_absent &&
      (gateway || !host_channel_provider_auth_enabled())) {
    return LoopExit::failed("AUTH_MISSING", std::string(kChannelLoginText), "auth", "token_missing", false);
  }
  if (!candidates.empty()) {
    if (auto missing = llm::provider_key_missing_error(candidates.front().provider)) {
      return LoopExit::failed(std::string(llm::llm_error_code_for_kind(missing->kind)), std::string(kProviderKeyText),
                              missing->kind, missing->detail, false);
    }
  }
  if (params.source == types::RunSource::scheduler && token_absent && gateway) {
    return LoopExit::failed("AUTH_MISSING", std::string(kScheduledLoginText), "auth", "token_missing", false);
  }
  return std::nullopt;
}

std::expected<std::vector<agent_core::ModelSelection>, LoopExit> run_candidates(const RunParams& params) {
  std::vector<agent_core::ModelSelection> candidates;
  if (const auto* details = model_details(params)) candidates = model_candidates(*details);
  for (auto& c : candidates) c.model_id = std::string(util::trim_unicode(c.model_id));
  const bool any = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return !c.model_id.empty(); });
  if (!any) {
    return std::unexpected(
        LoopExit::failed("PROVIDER_HTTP_4XX", std::string(kNoModelText), "not_found", "empty_model", false));
  }
  return candidates;
}

std::vector<llm::LlmMessage> history_messages(const std::vector<repos::MessageRecord>& messages) {
  std::vector<llm::LlmMessage> out;
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant") continue;
    if (m.tool_calls && !m.tool_calls->empty()) continue;
    const std::string text = m.role == "assistant" ? agent_core::strip_internal_context(m.content) : m.content;
    if (util::is_blank(text)) continue;
    llm::LlmMessage message;
    message.role = m.role;
    message.content = text;
    out.push_back(std::move(message));
  }
  return out;
}

boost::asio::awaitable<LoopExit> loop_setup(std::shared_ptr<const RunParams> params,
                                            std::shared_ptr<LoopSetupServices> services) {
  const RunParams& run = *params;
  auto context = std::make_shared<LoopContext>();
  context->params = params;
  context->sink = run.sink;
  context->cancel = run.cancel;

  // A.2 Knowledge binding.
  auto knowledge = bind_run_knowledge_for(run, services->ports.knowledge.get());
  if (!knowledge) co_return std::move(knowledge.error());

  // A.4 The run's current workspace.
  context->work_dir = *knowledge ? (*knowledge)->workspace->directory() : run.workspace_dir;
  run.cells->current_workspace.set(context->work_dir);
  // A.5 The host overlay (no overlay value in this build's run parameters).
  HostOverlayGuard overlay(std::nullopt);

  // A.6 Login and provider key.
  auto candidates = run_candidates(run);
  if (auto refused = check_run_login(run, candidates ? *candidates : std::vector<agent_core::ModelSelection>{})) {
    co_return std::move(*refused);
  }

  // A.8 The lifecycle registry of the run.
  context->lifecycle = ensure_lifecycle_registry(run);

  // The run's agent composition; a broken bundle document fails the run.
  if (auto composition = load_agent_composition(run.cells->agent_composition, run.source); !composition) {
    co_return LoopExit::failed(std::move(composition.error()));
  }

  // A.9 The main store, and the phase of this pass.
  auto conn = db::open_db_connection(run.paths.db_path.string());
  if (!conn) co_return LoopExit::failed("打开数据库失败: " + conn.error().text());
  if (run.sink) {
    run.sink->emit(agent_runtime::RunPhaseEvent{run.run_id, "assembling_context", std::nullopt, std::nullopt});
  }

  // A.10 The session's automatic title.
  start_titler(*conn, run, *services, candidates ? candidates->front() : agent_core::ModelSelection{});

  // A.11 The run's workspace folder.
  if (!run.workspace_dir.empty()) (void)util::create_dir_all_owned(run.workspace_dir);

  // B. The quick-answer branch may answer the run before the full tool set is built.
  {
    auto quick = services->quick_answer ? std::make_shared<quick_answer::QuickAnswerServices>(*services->quick_answer)
                                        : std::make_shared<quick_answer::QuickAnswerServices>();
    if (!quick->model_client) quick->model_client = services->model_client;
    quick_answer::QuickAnswerRequest request{params, candidates ? candidates->front() : agent_core::ModelSelection{},
                                             std::nullopt, std::nullopt};
    auto answering = quick_answer::run_quick_answer(std::move(request), std::move(quick));
    if (auto handled = quick_answer_exit(co_await std::move(answering))) co_return std::move(*handled);
  }

  // B. The delivery attribution baseline, before any tool can change the work directory.
  {
    auto taking = take_delivery_baseline(DeliveryBaselineInput{run.run_id, run.workspace_dir, std::nullopt, {}},
                                         *run.cells->delivery);
    if (auto refused = co_await std::move(taking)) co_return std::move(*refused);
    if (run.cancel.is_cancelled()) co_return LoopExit::cancelled();
  }

  // B. The built-in tool set and the assembly of the run's tool list.
  {
    agent_tools::RunToolSet builtin = services->builtin_tools ? services->builtin_tools(run) : agent_tools::RunToolSet{};
    auto assembling = assemble_run_tools(params, std::move(builtin), *knowledge, services->ports);
    auto assembled = co_await std::move(assembling);
    if (!assembled) co_return std::move(assembled.error());
    context->assembly = std::move(*assembled);
    // The tools over the run's plugin MCP catalogs, started by the assembly.
    for (auto& t : plugin_mcp_agent_tools(context->assembly->plugin_catalogue)) {
      context->assembly->tools.push_back(std::move(t));
    }
    context->tools = std::make_shared<const tools_core::ToolRegistry>(context->assembly->tools);
  }
  start_run_housekeeping(run.paths.memory_dir, services->task_spawner);

  // The planning capability and the run's stored plan.
  {
    const auto policy = run.run_hints && run.run_hints->planning_policy ? *run.run_hints->planning_policy
                                                                         : types::PlanningPolicy::auto_;
    auto planning = set_up_planning(*conn, run.run_id, run.session_id, policy);
    if (!planning) co_return std::move(planning.error());
    for (const auto& n : planning->notices) report_plan_snapshot_fallback(*conn, run.run_id, run.session_id, n.code, n.message);
    context->planning = std::move(*planning);
  }

  // The model client.
  context->model_client = services->model_client;
  context->notifier = services->notifier;
  // Artifact purposes.
  auto purposes = artifact_purposes(*conn, run.session_id);
  if (!purposes) co_return LoopExit::failed("读取产物用途失败：" + purposes.error().text());
  for (const auto& [path, purpose] : *purposes) run.cells->delivery->set_purpose(path, purpose);
  context->artifact_purposes = std::move(*purposes);
  // The tool context (the run row's generation, 0 without a row).
  auto& tc = context->tool_context;
  tc.session_id = run.session_id;
  tc.run_id = run.run_id;
  if (auto row = repos::get_agent_run(*conn, run.run_id); row && *row) tc.run_generation = static_cast<std::uint64_t>((*row)->generation);
  tc.work_dir = run.workspace_dir;
  tc.data_dir = run.paths.data_dir.string();
  tc.session_files_dir = run.paths.memory_dir.string();
  tc.main_db_path = run.paths.db_path.string();
  if (auto session_dir = util::validated_session_dir(run.paths.memory_dir, run.session_id)) {
    tc.tool_output_archive_dir = (*session_dir / "tool-outputs").string();
  }
  tc.cancellation = run.cancel;
  tc.delivery_candidates = run.cells->delivery;
  tc.events = run.sink;
  tc.unattended = run.source == types::RunSource::scheduler || run.source == types::RunSource::channel;
  tc.goal = run.input_text;
  tc.user_request = run.input_text;
  // Run-level context state: the token economy, the shell and runtime guidance, the context epoch.
  agent_core::clear_tool_exposure_state(run.run_id);
  context->instructions.push_back(provision::shell_and_runtime_guidance_text(runtime::registered_runtime_root()));
  context->context_epoch = read_context_epoch(run.paths.memory_dir, run.session_id);
  // Background duties: queued input of runs that are gone.
  purge_orphaned_queue_input(run.paths.db_path.string());
  // Provider candidates.
  if (!candidates) co_return std::move(candidates.error());
  context->candidates = std::move(*candidates);
  // The settings again: the user's tool hook rules.
  context->tool_hooks = tool_hook_rules(*conn);
  // Failed-read replay.
  context->failed_read_replay = failed_read_replay_enabled();
  // A run that continues a quick answer keeps the web evidence it gathered.
  if (run.cells->quick_answer.get().attempted) {
    auto prior = prior_web_outcomes(*conn, run.session_id);
    if (!prior) co_return LoopExit::failed(std::move(prior.error()));
    context->prior_web_outcomes = std::move(*prior);
  }

  // C.2 First-turn preparation: the session's history and the run's context texts.
  auto messages = repos::list_session_messages(*conn, run.session_id);
  if (!messages) co_return LoopExit::failed("读取会话消息失败：" + messages.error().text());
  context->history = history_messages(*messages);
  agent_korrin::start_run_decision(run, *context->assembly, *messages, context->candidates, services->task_spawner);
  for (const auto* text : {&run.knowledge_context, &run.browser_context, &run.scene_context}) {
    if (*text && !util::is_blank(**text)) context->instructions.push_back(**text);
  }
  context->first_turn = prepare_first_turn(*conn, run);
  for (const auto& text : context->first_turn.instructions) context->instructions.push_back(text);
  if (context->first_turn.attachment_notice) context->instructions.push_back(*context->first_turn.attachment_notice);
  if (context->assembly->knowledge) {
    for (auto& text : knowledge_section_texts(*context->assembly->knowledge, run.scene_context)) {
      context->instructions.push_back(std::move(text));
    }
  }

  // The run's memory context: USER.md, then the memory injection or the MEMORY.md excerpt.
  {
    auto gathering = agent_context::gather_run_memory_context(
        {{run.paths.memory_dir, core::memory_host_installed()},
         false,
         {run.session_id, run.run_id, run.input_text, context->assembly->memory_scope},
         services->memory_context});
    context->memory = co_await std::move(gathering);
  }

  // C.5 The turn loop.
  if (run.cancel.is_cancelled()) co_return LoopExit::cancelled();
  if (!services->driver) co_return LoopExit::failed("NOT_AVAILABLE_IN_BUILD", runs::not_available_in_build_text("the turn loop"),
                                                    std::nullopt, std::nullopt, false);
  auto driving = services->driver->drive(context);
  LoopExit exit = co_await std::move(driving);
  if (exit.kind != LoopExit::Kind::ordinary) co_return exit;

  // C.6 Finalizing.
  if (exit.finished && context->finalize) {
    if (run.sink) agent_run::emit_run_end_notices(*conn, run, *run.sink, context->tool_hooks);
    if (run.sink) run.sink->emit(agent_runtime::RunPhaseEvent{run.run_id, "finalizing", std::nullopt, std::nullopt});
  }
  if (run.sink) agent_run::emit_session_stats(*run.sink, run, context->statistics);
  if (!exit.outcome) exit.outcome = std::make_shared<LoopOutcome>();
  exit.outcome->context = context;
  co_return exit;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
