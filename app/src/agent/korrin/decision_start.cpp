#include <hadrel_lib/agent/korrin/decision_start.hpp>

#include <hadrel_device/model_profiles.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/run_assembly.hpp>
#include <hadrel_lib/agent/setup/run_setup_ops.hpp>
#include <hadrel_lib/host/host_capability_flags.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_tools_core/types/agent_tool.hpp>
#include <hadrel_types/edition.hpp>

namespace hadrel::app::agent_korrin {
namespace decision_start_detail {

const agent_setup::RunModelDetails* run_model_details(const agent_run::RunParams& run) {
  return static_cast<const agent_setup::RunModelDetails*>(run.model_details.get());
}

std::optional<KorrinTransport> run_transport(const KorrinClientConfig& config, const types::KorrinSettings& section,
                                             DecisionPorts& ports) {
  std::shared_ptr<KorrinHttp> direct;
  auto endpoint = korrin_url_parts(config.endpoint);
  if (endpoint && (endpoint->scheme == "http" || endpoint->scheme == "https")) {
    direct = ports.http ? ports.http : make_curl_korrin_http();
  }
  auto host = korrin_host_transport(config, section, host_capability_flags(), ports.host_channel);
  const std::uint8_t mode = host ? 1 : 0;
  return pick_korrin_transport(mode, std::move(direct), host ? *host : nullptr);
}

}  // namespace decision_start_detail

using namespace decision_start_detail;

DecisionStart start_run_decision(const agent_run::RunParams& run, const agent_setup::RunAssembly& assembly,
                                 const std::vector<repos::MessageRecord>& messages,
                                 const std::vector<agent_core::ModelSelection>& candidates,
                                 std::optional<util::TaskSpawner> spawner, DecisionPorts ports) {
  DecisionStartInput in;
  in.run_id = run.run_id;
  in.selection = assembly.korrin.switches.selection;
  in.shadow = assembly.korrin.switches.shadow;
  in.cancel = run.cancel;
  in.profile = run.mode;
  in.skills = std::move(ports.skills);
  if (assembly.korrin_settings) {
    const types::KorrinSettings section = agent_setup::korrin_section(assembly.korrin_settings);
    const KorrinClientConfig config = resolve_korrin_client_config(section, ports.env);
    const bool allowed = !types::is_intl_edition() ||
                         types::korrin_endpoint_allowed(true, section.base_url,
                                                        ports.env.base_url && !ports.env.base_url->empty()
                                                            ? std::optional<std::string_view>(*ports.env.base_url)
                                                            : std::nullopt);
    in.settings_present = allowed;
    // A client with no route could only fail: an unconfigured endpoint means no decision.
    auto transport = allowed ? run_transport(config, section, ports) : std::nullopt;
    if (transport && (transport->http || transport->host)) in.client = build_korrin_client(config, std::move(transport));
  }
  in.task = latest_task_text(messages);
  for (const auto& tool : assembly.tools) {
    auto definition = tool->definition();
    in.tools.push_back(llm::LlmToolDef{"function", std::move(definition.name), std::move(definition.description), {}, {}});
  }
  if (!candidates.empty()) in.tiers.run_model = candidates.front().model_id;
  in.tiers.plan_mode = agent_setup::run_mode_class(run.permission_mode.value_or(""), run.mode, false) ==
                       agent_setup::RunModeClass::plan;
  // An automatically chosen model may move to the Auto ranking's executor; a model the user picked stays.
  const auto* details = run_model_details(run);
  const bool automatic = details && details->auto_chosen;
  in.suppress_tier = !automatic;
  if (automatic && details->auto_secondary) in.tiers.alternative_model = details->auto_secondary;
  device::ModelProfiles profiles;
  if (automatic && in.selection) {
    profiles = device::load_model_profiles(run.paths.data_dir);
    in.tiers.profiles = &profiles;
    in.tiers.velmora_model_ids = agent_setup::load_velmora_model_ids();
  }
  return start_decision_selection(std::move(in), spawner ? &*spawner : nullptr);
}

}  // namespace hadrel::app::agent_korrin
