// The run parameters: the record the run hand-over builds for one run and
// lends to the whole run (identity, input, model, settings, host, run
// context), and the small rules that fill some of its fields.
#pragma once

#include <hadrel_core/core_state.hpp>
#include <hadrel_orchestration/run_manager/orchestration_profile.hpp>
#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_types/shared_enums.hpp>
#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/host_paths.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_runtime {
class RunEventSink;
}
namespace hadrel::app::agent_setup {
struct RunSharedCells;
}

namespace hadrel::app::agent_run {

// HADREL_LIVING_LOOP, read once per start.
enum class LivingLoopMode { off, shadow, standard };
LivingLoopMode living_loop_mode_from(std::optional<std::string_view> value);

struct TelemetryLabels {
  std::string surface;
  std::optional<std::string> template_label;
  std::optional<std::string> expert_label;
  std::string traffic;  // "smoke" or "prod", or the caller's explicit class
};

// The inputs of the labels, as the run start has them.
struct TelemetryLabelInputs {
  std::optional<std::string> telemetry_label;
  std::optional<std::string> traffic;
  std::optional<repos::RunHints> run_hints;
  types::RunSource source = types::RunSource::local;
  std::string source_ref;
  std::string client;
  std::optional<std::string> traffic_env;  // HADREL_TELEMETRY_TRAFFIC
};
TelemetryLabels telemetry_labels(const TelemetryLabelInputs& in);

// "core", "office", "shell" for the client "webui"; otherwise also "browser" and "computer_use".
std::vector<std::string> run_tool_suites(std::string_view client);

// The entry the run keeps: trimmed, and only a known entry point or scene id.
std::optional<std::string> normalize_run_entry(std::optional<std::string_view> entry);

struct RunParams {
  // identity
  std::string run_id;
  std::string session_id;
  types::RunSource source = types::RunSource::local;
  std::optional<std::string> source_ref;
  std::string mode;
  std::optional<std::string> input_message_id;
  std::string client;
  // input
  std::string input_text;
  std::optional<std::vector<repos::Attachment>> attachments;
  std::optional<repos::RunHints> run_hints;
  std::optional<std::string> permission_mode;
  // model
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  bool thinking = false;
  std::uint64_t context_window = 0;
  std::map<std::string, std::uint64_t> model_context_windows;
  std::shared_ptr<const void> model_details;  // what model resolution hands on to the run
  std::vector<std::string> auto_disabled_model_ids;  // never chosen automatically
  // settings
  orchestration::OrchestrationProfile profile = orchestration::OrchestrationProfile::legacy;
  orchestration::RunFeatures features;
  std::optional<std::string> language;
  // host
  util::HostPaths paths;
  std::shared_ptr<core::CoreState> core;
  // run context
  std::string workspace_dir;
  std::vector<std::string> tool_suites;
  LivingLoopMode living_loop = LivingLoopMode::standard;
  TelemetryLabels labels;
  std::optional<std::string> login_token;
  std::optional<std::string> knowledge_context;
  std::optional<std::string> browser_context;
  std::optional<std::string> scene_context;
  std::optional<std::string> entry;
  // control
  util::CancellationToken cancel;
  std::shared_ptr<agent_runtime::RunEventSink> sink;
  // shared cells, created empty for each run
  std::shared_ptr<agent_setup::RunSharedCells> cells = make_run_cells();
  // The cells of a fresh run.
  static std::shared_ptr<agent_setup::RunSharedCells> make_run_cells();
};

}  // namespace hadrel::app::agent_run
