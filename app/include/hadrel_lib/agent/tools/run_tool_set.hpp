// The built-in tool set of a run, as loop set-up assembles it before the model
// sees a tool list: the registry list, the deferral switch, the IM reply
// target with the channel delivery tools, the browser switches of the
// settings, and (after the Korrin readiness probe) the Korrin-dependent tools,
// the page-tool capability and the computer-use tools. No step fails: every
// settings, store or session error falls back to the defaults.
//
// Runs on the run's task; the store calls block the caller briefly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <hadrel_lib/agent/tools/builtin_tool_registry.hpp>
#include <hadrel_lib/computer_use/run_port.hpp>
#include <hadrel_lib/host/host_capability_flags.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::core {
class CoreConnection;
}  // namespace hadrel::core

namespace hadrel::app::agent_tools {

// The run's switches kept beside its tool list.
struct RunToolFlags {
  bool browser_host = false;
  bool settings_present = false;
  bool tool_defer = false;          // toolDeferEnabled
  bool computer_use = false;
  bool browser_agent = true;
  bool browser_eval = false;
  bool procedure_memory = true;
  bool http_fast_path = false;
  bool korrin_ready = false;
};

struct RunToolSetInput {
  std::string run_id;
  std::string session_id;
  types::RunSource source = types::RunSource::local;
  bool im_reply = false;  // the run parameters' IM reply flag
  // The settings document loaded for the run; absent when it could not be loaded.
  std::optional<repos::SettingsDocument> settings;
  HostCapabilityFlags host;
  // Model key and the tool-output budget of the run.
  std::string provider_id;
  std::string model_id;
  std::uint64_t context_window = 0;
  std::optional<std::uint64_t> explicit_output_budget;
  std::optional<std::uint8_t> output_budget_percentage;
  const std::map<std::string, std::string>* output_budget_table = nullptr;
  // The main store for the reply target; none: the run gets no reply target.
  std::shared_ptr<core::CoreConnection> store;
  // HADREL_TOOL_DEFER as read now; none reads the environment.
  std::optional<bool> tool_defer;
};

struct RunToolSet {
  ToolList tools;
  RunToolFlags flags;
  std::string model_key;  // "<provider id>/<model id>"
  std::uint64_t tool_output_budget = 0;
  bool has_reply_target = false;
  HostCapabilityFlags host;                     // as the input declared them
  std::optional<types::KorrinSettings> korrin;  // the settings' section; none without settings
};

// Steps up to the browser switches, with the registry list of this build.
RunToolSet build_run_tool_set(const RunToolSetInput& input);
RunToolSet build_run_tool_set_with(const RunToolSetInput& input, const BuiltinToolMakers& makers,
                                   const BuiltinRegistrySwitches& switches);

// "computer_advance" stays only when Korrin is ready; with Korrin ready the
// six fine-grained browser actions go, without it "browser_advance".
bool korrin_filter_keeps(std::string_view name, bool korrin_ready) noexcept;

// The steps after the Korrin readiness probe: the Korrin filter, the page
// tools (kept only when the shell declared page tools and its embedded
// browser) and, with the computer-use switch on and a run port, the
// computer-use tools followed by the Korrin filter over the whole list.
void finish_run_tool_set(RunToolSet& set, bool korrin_ready, const HostCapabilityFlags& host,
                         const std::shared_ptr<computer_use::RunComputerUsePort>& computer_use_port);
void finish_run_tool_set_with(RunToolSet& set, bool korrin_ready, const HostCapabilityFlags& host,
                              const std::shared_ptr<computer_use::RunComputerUsePort>& computer_use_port,
                              const BuiltinToolMakers& makers);

}  // namespace hadrel::app::agent_tools
