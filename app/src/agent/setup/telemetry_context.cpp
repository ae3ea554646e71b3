#include <hadrel_lib/agent/setup/telemetry_context.hpp>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/version.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <map>
#include <mutex>

namespace hadrel::app::agent_setup {
namespace telemetry_context_detail {

// The build's commit id is not stamped into this build; forty zeros stand for it.
constexpr std::string_view kBuildId = "0000000000000000000000000000000000000000";

struct Installed {
  std::mutex mutex;
  std::map<std::string, RunTelemetryContext, std::less<>> contexts;
};
Installed& installed() {
  static Installed registry;
  return registry;
}

void journal_run_environment_in_place(const agent_run::RunParams& run) {
  auto conn = db::open_db_connection(run.paths.db_path.string());
  if (!conn) return;
  // The journal's rows belong to a run row: a run without one (yet) has nowhere to keep it.
  auto row = repos::get_agent_run(*conn, run.run_id);
  if (!row || !*row) return;
  auto existing = conn->query_row(
      "SELECT payload_json FROM run_events WHERE run_id = ? AND event_type = 'telemetry.context' ORDER BY journal_id "
      "DESC LIMIT 1",
      *db::db_params(run.run_id));
  if (existing && *existing) return;
  db::DbStatus written = existing ? db::DbStatus{} : db::DbStatus(std::unexpected(std::move(existing.error())));
  if (written) {
    auto appended = repos::append_run_event(*conn, run.run_id, run.session_id, "telemetry.context", 0, 0,
                                            nlohmann::json{{"environment", kRunEnvironment}}, util::now_unix_ms());
    if (!appended) written = std::unexpected(std::move(appended.error()));
  }
  if (!written) {
    util::logger("hadrel_lib::agent::run::run_telemetry")
        ->warn("[telemetry] failed to persist run environment: {}", written.error().text());
  }
}

}  // namespace telemetry_context_detail

void journal_run_environment(const agent_run::RunParams& run) {
  if (util::is_blank(run.run_id)) return;
  // One blocking job for the open and the statements, not a hop for each.
  db::run_db_call([&] { telemetry_context_detail::journal_run_environment_in_place(run); });
}

using namespace telemetry_context_detail;

void record_run_telemetry_context(const agent_run::RunParams& run, const ServiceRunInputs& service) {
  journal_run_environment(run);
  RunTelemetryContext context;
  context.request_identity = service.request_identity;
  context.run_id = run.run_id;
  context.session_id = run.session_id;
  context.source = std::string(repos::run_source_text(run.source));
  context.environment = std::string(kRunEnvironment);
  if (!run.labels.traffic.empty()) {
    context.traffic = run.labels.traffic;
  } else if (service.service_run) {
    context.traffic = "prod";
  }
  context.version = kCoreVersion;
  context.build_id = std::string(kBuildId);
  const bool token = service.service_token && !service.service_token->empty();
  context.auth_kind = token ? (service.service_run ? "service_token" : "user_session") : "none";
  context.policy_mode = service.policy_enforced ? "enforce" : "shadow";
  context.surface = run.labels.surface.empty() ? std::nullopt : std::optional<std::string>(run.labels.surface);
  context.template_label = run.labels.template_label;
  context.expert_label = run.labels.expert_label;
  {
    auto& r = installed();
    std::lock_guard lock(r.mutex);
    r.contexts[run.run_id] = context;
  }
  if (service.service_run) {
    agent_core::RuntimeObservation probe;
    probe.first_id = run.run_id;
    probe.second_id = run.session_id;
    probe.kind = "auth_probe";
    probe.code = token ? "token_present" : "token_missing";
    probe.payload = nlohmann::ordered_json{
        {"source", repos::run_source_text(run.source)},
        {"sourceRef", run.source_ref ? nlohmann::ordered_json(*run.source_ref) : nlohmann::ordered_json(nullptr)}};
    agent_core::dispatch_runtime_observation(std::move(probe));
  }
}

std::optional<RunTelemetryContext> installed_run_telemetry_context(std::string_view run_id) {
  auto& r = installed();
  std::lock_guard lock(r.mutex);
  auto it = r.contexts.find(run_id);
  if (it == r.contexts.end()) return std::nullopt;
  return it->second;
}

void clear_run_telemetry_context(std::string_view run_id) {
  auto& r = installed();
  std::lock_guard lock(r.mutex);
  if (auto it = r.contexts.find(run_id); it != r.contexts.end()) r.contexts.erase(it);
}

}  // namespace hadrel::app::agent_setup
