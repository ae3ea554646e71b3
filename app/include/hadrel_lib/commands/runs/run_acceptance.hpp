// Run acceptance: the step of a run start that commits to the run before it
// is admitted. It resolves the run's sandbox, stores the user's input message
// and, when the run is accepted durably, creates the run's `agent_runs` row in
// the same transaction (or leaves that to a run acceptor). Synchronous: it
// drives the database on the calling thread.
#pragma once

#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_orchestration/run_manager/orchestration_profile.hpp>
#include <hadrel_repos/input_acceptance.hpp>
#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::runs {

// Writes the run row and the input message in a transaction of its own.
class RunAcceptor {
 public:
  virtual ~RunAcceptor() = default;
  virtual std::string_view debug_name() const = 0;
  // The run created now, or found for the same session and source.
  virtual db::DbResult<repos::RunAcceptance> accept(db::DbConnection& conn, const repos::InputRunAcceptance& run_row) = 0;
};

// The busy retry's wait; the default sleeps the calling thread.
using AcceptancePause = std::function<void(std::chrono::milliseconds)>;
inline constexpr int kAcceptanceAttempts = 32;

struct RunAcceptanceRequest {
  db::DbConnection* connection = nullptr;  // the core connection, locked by the caller
  bool durable_acceptance = false;
  std::string run_id;
  std::string session_id;
  std::string mode;
  std::string goal_text;
  std::string message_source;
  types::RunSource source = types::RunSource::local;
  std::optional<std::string> source_ref;
  std::shared_ptr<RunAcceptor> acceptor;
  std::optional<std::string> existing_input_message_id;
  bool resume_existing_run = false;
  std::optional<std::pair<std::string, std::string>> model;  // (provider id, model id)
  std::optional<std::vector<repos::Attachment>> attachments;
  std::optional<repos::RunHints> run_hints;
  nlohmann::json capability_snapshot = nlohmann::json::object();
  // The sandbox inputs: the settings in force, the run's workspace directory
  // and the run's own directories.
  types::SystemSettings settings = types::default_system_settings();
  std::string work_dir;
  agent_core::SandboxRunPaths sandbox_paths;
  AcceptancePause pause;
};

struct RunAcceptanceOutcome {
  std::shared_ptr<agent_core::SandboxPolicy> sandbox;
  std::optional<std::string> input_message_id;
  bool start_required = true;  // false: the run was accepted before and is not started again
};

// Failures are one text: "<code>: <message>" for the sandbox, otherwise the
// database error's display text.
std::expected<RunAcceptanceOutcome, std::string> accept_run_input(RunAcceptanceRequest request);

// The run's profile adjusted with the start's managed-plan and durable
// acceptance switches.
orchestration::ProfileResolution override_orchestration_profile(orchestration::ProfileResolution resolved,
                                                                bool durable_acceptance, bool managed_plan);

// Moves an accepted run's row to failed with {"code", "message"} from its
// current state; a missing row or a refused change is an error.
db::DbStatus record_run_start_failure(db::DbConnection& conn, std::string_view run_id, std::string_view code,
                                      std::string_view message);

}  // namespace hadrel::app::runs
