// The telemetry identity of a run: its environment journalled once as
// `telemetry.context`, and the context installed for the observations the run
// produces later. Safe to call more than once per run; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kRunEnvironment = "production";

struct RunTelemetryContext {
  std::optional<std::string> request_identity;
  std::string run_id;
  std::string session_id;
  std::string source;
  std::string environment;
  std::optional<std::string> traffic;
  std::string version;
  std::string build_id;
  std::string auth_kind;    // "service_token", "user_session" or "none"
  std::string policy_mode;  // "enforce" or "shadow"
  std::optional<std::string> surface;
  std::optional<std::string> template_label;
  std::optional<std::string> expert_label;
};

// The service-run inputs of a run (a run of the developer API with its token).
struct ServiceRunInputs {
  bool service_run = false;
  std::optional<std::string> service_token;
  bool policy_enforced = false;
  std::optional<std::string> request_identity;
};

void record_run_telemetry_context(const agent_run::RunParams& run, const ServiceRunInputs& service = {});

// The `telemetry.context` journal entry alone, once per run; a run without
// its row yet gets it when called again after the row is written.
void journal_run_environment(const agent_run::RunParams& run);

// The context installed for the run, if any.
std::optional<RunTelemetryContext> installed_run_telemetry_context(std::string_view run_id);
void clear_run_telemetry_context(std::string_view run_id);

}  // namespace hadrel::app::agent_setup
