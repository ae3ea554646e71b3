#include <hadrel_lib/commands/runs/start_run.hpp>

#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_lib/commands/runs/run_workspace.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "held_start.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::runs {

std::string not_available_in_build_text(std::string_view what) {
  return fmt::format("NOT_AVAILABLE_IN_BUILD: {} is not available in this build", what);
}

namespace start_detail {

void emit_event(const StartRunRequest& request, agent_runtime::RunEvent event) {
  if (request.event_sink) request.event_sink->emit(std::move(event));
}

void record_start_failure(const StartRunRequest& request, bool row_exists, std::string_view code,
                          std::string_view message) {
  if (!row_exists) return;
  // The start's own result stands whatever this write does.
  (void)db::run_db_call([&] {
    auto lock = core::core_db_lock(*request.core);
    return record_run_start_failure(lock.connection(), request.run_id, code, message);
  });
}

StartRunOutcome start_failed(std::string text) {
  return StartRunOutcome{StartRunOutcome::Kind::failed, std::move(text), std::nullopt};
}

// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace start_parts {

// What the start prepares under one hold of the core connection.
struct Prepared {
  types::SystemSettings settings;
  orchestration::ProfileResolution profile;
  std::string workspace;
};

StartRunOutcome already_handled(std::string run_id) {
  return StartRunOutcome{StartRunOutcome::Kind::already_handled, std::move(run_id), std::nullopt};
}

// The office skill a common word for an office format stands for.
std::optional<std::string> office_skill_alias(std::string_view name) {
  const std::string lowered = util::ascii_lower(name);
  if (lowered == "ppt" || lowered == "pptx" || lowered == "slides") return "office-pptx";
  if (lowered == "xls" || lowered == "xlsx" || lowered == "sheet" || lowered == "spreadsheet") return "office-xlsx";
  if (lowered == "doc" || lowered == "docx" || lowered == "document" || lowered == "documents") return "office-docx";
  return std::nullopt;
}

void resolve_preferred_skills(repos::RunHints& hints, SkillDirectory* skills) {
  for (auto& name : hints.preferred_skills) {
    const std::string trimmed(util::trim_unicode(name));
    if (skills && skills->is_installed(trimmed)) continue;
    if (auto alias = office_skill_alias(trimmed); alias && skills && skills->is_installed(*alias)) name = *alias;
  }
  if (!hints.preferred_suites.empty() && skills) {
    auto extra = skills->expert_skills(hints.preferred_suites);
    hints.preferred_skills.insert(hints.preferred_skills.end(), extra.begin(), extra.end());
  }
}

void append_missing(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& item : more) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
}

void save_approval_rule(const core::CoreState& core, const ApprovalDecision& decision) {
  if (!decision.keepable_as_rule) return;
  const std::string_view action = decision.allow ? "allow" : "deny";
  (void)db::run_db_call([&]() -> db::DbStatus {
    auto lock = core::core_db_lock(core);
    if (!decision.remember_all_sessions && !decision.remember_scope) return {};
    auto saved = decision.remember_all_sessions
                     ? repos::save_permission_rule(lock.connection(), decision.rule_key, action)
                     : repos::save_scoped_permission_rule(lock.connection(), decision.scope, decision.rule_key, action);
    lock.note_permission_rules_changed();
    return saved;
  });
}

// The system settings in force; a key that does not read keeps its default.
std::expected<types::SystemSettings, std::string> system_settings(db::DbConnection& conn) {
  auto stored = repos::get_setting_value(conn, "system");
  if (!stored) return std::unexpected(stored.error().text());
  types::SystemSettings system = types::default_system_settings();
  if (*stored) {
    std::vector<std::string> fell_back;
    if (auto read = repos::deserialize_system_settings(**stored, &fell_back)) system = std::move(*read);
  }
  return system;
}

bool same_directory(std::string_view a, std::string_view b) {
  return std::filesystem::path(std::string(a)).compare(std::filesystem::path(std::string(b))) == 0;
}

ModelRequest model_request(const StartRunRequest& r) {
  return ModelRequest{r.run_id,      r.session_id,        r.mode,      r.goal,
                      r.model_tier,  r.context_window,    r.model_selection, r.attachments,
                      r.run_hints,   r.auto_disabled_model_ids, r.model_context_windows, r.event_sink};
}

}  // namespace start_parts
}  // namespace start_detail

boost::asio::awaitable<StartRunOutcome> start_run(StartRunRequest r) {
  using namespace start_detail;
  using namespace start_detail::start_parts;
  using agent_runtime::RunPhaseEvent;

  // 1. The session may run (an unknown session is the guard's to report).
  auto session = db::run_db_call([&] { return core::core_get_session(*r.core, r.session_id); });
  if (!session) co_return start_failed(session.error());
  if (*session && (*session)->interaction_mode == "conversation") {
    co_return start_failed("session is in conversation mode");
  }

  // 2./3. Attachments and preferred skills.
  if (r.attachments && r.services.attachments) {
    for (auto& attachment : *r.attachments) r.services.attachments->normalize(attachment);
  }
  if (r.run_hints) resolve_preferred_skills(*r.run_hints, r.services.skills.get());

  // 4. Telemetry labels.
  const auto traffic_env = util::env_var("HADREL_TELEMETRY_TRAFFIC");
  const agent_run::TelemetryLabels labels = agent_run::telemetry_labels(
      {r.context.telemetry_label, r.context.traffic, r.run_hints, r.context.source, r.context.source_ref,
       r.context.client, traffic_env});

  // 5. The goal may be a chat reply to an approval a waiting run holds.
  if (r.context.answers_pending_approval && r.services.approvals) {
    ApprovalReply reply = r.services.approvals->resolve_approval_reply(r.session_id, r.goal);
    if (reply.kind == ApprovalReply::Kind::decided && reply.decision) {
      save_approval_rule(*r.core, *reply.decision);
      emit_event(r, agent_runtime::MessageDeltaEvent{reply.waiting_run_id, reply.decision->allow
                                                                                 ? "\n（已通过对话授权）"
                                                                                 : "\n（已通过对话拒绝）"});
      co_return already_handled(reply.waiting_run_id);
    }
    if (reply.kind == ApprovalReply::Kind::not_a_decision) {
      if (reply.pending_request) {
        agent_runtime::PermissionRequestEvent again = *reply.pending_request;
        again.run_id = reply.waiting_run_id;
        again.description += "（请回复「允许」「可以」或「拒绝」）";
        emit_event(r, std::move(again));
      }
      co_return already_handled(reply.waiting_run_id);
    }
  }

  HeldStart held;
  // 6. The submission permit.
  {
    std::shared_ptr<const void> gate_permit;
    if (const auto& gate = r.run_manager.submission_gate()) {
      auto asking = gate->acquire();
      auto granted = co_await std::move(asking);
      if (!granted) {
        co_return start_failed(granted.error() == orchestration::RunSubmissionGate::Refusal::unavailable
                                   ? "submission_unavailable"
                                   : "submission_denied");
      }
      gate_permit = std::move(*granted);
    }
    held.permit = r.run_manager.issue_submission_permit(std::move(gate_permit));
  }

  // 7. The session guard, held until the run ends.
  auto guard = db::run_db_call([&] { return core::acquire_session_guard(*r.core, r.session_id); });
  if (!guard) co_return start_failed(guard.error());
  held.session.emplace(std::move(*guard));

  // 8. The input text.
  std::string input_text = r.goal;
  const bool showcase = r.run_hints && r.run_hints->showcase.has_value();
  if (showcase) {
    if (!r.services.showcases) co_return start_failed(not_available_in_build_text("showcase replays"));
    const auto hints_json = repos::run_hints_to_json_value(*r.run_hints);
    nlohmann::json content{{"content", r.goal}, {"showcase", nlohmann::json::parse(hints_json.at("showcase").dump())}};
    auto rendered = r.services.showcases->render_input(content);
    if (!rendered) co_return start_failed(rendered.error());
    input_text = std::move(*rendered);
  }

  // 9. The same task may not run twice at once.
  {
    const std::vector<repos::Attachment> none;
    auto key = register_task_key(r.session_id, input_text, r.attachments ? *r.attachments : none, r.run_id);
    if (!key) co_return start_failed(key.error());
    held.task_key.emplace(std::move(*key));
  }

  // 10. The cancellation handle, reachable by a stop while the start prepares.
  held.cancel = orchestration::register_run_control(r.run_id);
  held.control.emplace(r.run_id, orchestration::run_control_marker(r.run_id));

  // 11. Showcase verification.
  if (showcase) {
    if (r.context.existing_input_message_id || r.context.resume_existing_run || r.context.acceptor) {
      co_return start_failed("SHOWCASE_EXISTING_ACCEPTANCE_UNSUPPORTED");
    }
    emit_event(r, RunPhaseEvent{r.run_id, "preparing", "verifying_showcase", std::nullopt});
    using namespace boost::asio::experimental::awaitable_operators;
    auto verifying = r.services.showcases->verify(*r.run_hints->showcase);
    auto stopped = held.cancel.cancelled();
    auto race = std::move(verifying) || std::move(stopped);
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return start_failed("run cancelled");
    auto& verified = std::get<0>(first);
    if (!verified) co_return start_failed(verified.error());
    append_missing(r.run_hints->preferred_skills, verified->skills);
    append_missing(r.run_hints->preferred_mcp_servers, verified->mcp_servers);
    r.context.durable_acceptance = true;
    r.context.acceptor = verified->provenance_acceptor;
  }

  // 12. The model the run asks for.
  emit_event(r, RunPhaseEvent{r.run_id, "preparing", "resolving_model", std::nullopt});
  if (!r.services.models) co_return start_failed(not_available_in_build_text("model and provider resolution"));
  auto choosing = r.services.models->choose(model_request(r));
  auto choice = co_await std::move(choosing);
  if (!choice) co_return start_failed(choice.error());

  // 13. Thinking.
  bool thinking = r.enable_thinking == TriState::on;
  if (r.enable_thinking == TriState::unset && choice->model_id && r.model_thinking_enabled) {
    if (auto it = r.model_thinking_enabled->find(*choice->model_id); it != r.model_thinking_enabled->end()) {
      thinking = it->second;
    }
  }

  // 14. Supervisor, session, profile and workspace.
  if (auto supervisor = r.run_manager.task_supervisor(); !supervisor) co_return start_failed(supervisor.error());
  auto prepared = db::run_db_call([&]() -> std::expected<Prepared, std::string> {
    auto lock = core::core_db_lock(*r.core);
    auto again = repos::get_session(lock.connection(), r.session_id);
    if (!again) return std::unexpected(again.error().text());
    if (!*again) return std::unexpected(std::string("会话不存在"));
    auto settings = system_settings(lock.connection());
    if (!settings) return std::unexpected(settings.error());
    Prepared p;
    p.settings = std::move(*settings);
    p.profile = override_orchestration_profile(
        orchestration::resolve_orchestration_profile_logged("start_run", p.settings.orchestration_profile),
        r.context.durable_acceptance, r.context.managed_plan);
    p.workspace =
        allocate_run_workspace(lock.connection(), r.session_id, (*again)->work_dir, r.core->paths.workspace_dir);
    return p;
  });
  if (!prepared) co_return start_failed(prepared.error());
  if (r.context.attachment_workspace && !same_directory(*r.context.attachment_workspace, prepared->workspace)) {
    co_return start_failed("attachment_workspace_changed");
  }

  // 15. Acceptance.
  const bool durable = r.context.durable_acceptance || prepared->profile.features.ledger_on();
  auto accepted = db::run_db_call([&] {
    auto lock = core::core_db_lock(*r.core);
    RunAcceptanceRequest a;
    a.connection = &lock.connection();
    a.durable_acceptance = durable;
    a.run_id = r.run_id;
    a.session_id = r.session_id;
    a.mode = r.mode;
    a.goal_text = r.goal;
    a.message_source = r.context.message_source;
    a.source = r.context.source;
    a.source_ref = r.context.source_ref;
    a.acceptor = r.context.acceptor;
    a.existing_input_message_id = r.context.existing_input_message_id;
    a.resume_existing_run = r.context.resume_existing_run;
    if (choice->provider_id && choice->model_id) a.model.emplace(*choice->provider_id, *choice->model_id);
    a.attachments = r.attachments;
    a.run_hints = r.run_hints;
    a.capability_snapshot = nlohmann::json::parse(orchestration::run_features_json(prepared->profile.features).dump());
    a.settings = prepared->settings;
    a.work_dir = prepared->workspace;
    a.sandbox_paths = agent_core::SandboxRunPaths{r.core->paths.data_dir.string(), r.core->paths.skills_dir.string()};
    return accept_run_input(std::move(a));
  });
  if (!accepted) co_return start_failed(accepted.error());
  if (!accepted->start_required) co_return already_handled(r.run_id);
  const bool row_exists = durable;

  // 16. Provider checks, then the hand-over.
  auto resolving = r.services.models->resolve(model_request(r), *choice);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    if (resolved.error().code) record_start_failure(r, row_exists, *resolved.error().code, resolved.error().text);
    co_return start_failed(resolved.error().text);
  }
  HandOverInputs inputs;
  inputs.input_text = std::move(input_text);
  inputs.labels = labels;
  inputs.model = std::move(*resolved);
  inputs.thinking = thinking;
  inputs.profile = std::move(prepared->profile);
  inputs.workspace_dir = std::move(prepared->workspace);
  inputs.input_message_id = accepted->input_message_id;
  inputs.row_exists = row_exists;
  auto handing = hand_over_run(std::move(r), std::move(inputs), std::move(held));
  co_return co_await std::move(handing);
}

}  // namespace hadrel::app::runs
#pragma GCC diagnostic pop
