#include <hadrel_lib/agent/loop/capability_flags.hpp>

#include <algorithm>
#include <array>

#include <hadrel_agent_core/context/tool_exposure.hpp>
#include <hadrel_core/builtin_tool_policy.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/loop/tool_entry_profile.hpp>
#include <hadrel_lib/agent/setup/loop_setup.hpp>
#include <hadrel_lib/agent/setup/run_assembly.hpp>
#include <hadrel_types/edition.hpp>

namespace hadrel::app::agent_loop {
namespace capability_flags_detail {

constexpr std::array<std::string_view, 5> kOfficeSkills = {"pdf", "office-pdf", "office-docx", "office-xlsx",
                                                           "office-pptx"};
constexpr std::array<std::string_view, 2> kReportSkills = {"deep-research", "hadrel-reporting"};
constexpr std::array<std::string_view, 2> kWebTools = {"web_search", "web_fetch"};
constexpr std::array<std::string_view, 2> kDelegationTools = {"delegate_task", "delegate_tasks"};

template <std::size_t N>
bool any_in(std::span<const std::string> names, const std::array<std::string_view, N>& wanted) {
  return std::ranges::any_of(names, [&wanted](const std::string& name) {
    return std::ranges::find(wanted, name) != wanted.end();
  });
}

}  // namespace capability_flags_detail

agent_context::CapabilityFlags run_capability_flags(const RunCapabilityInput& input) {
  agent_context::CapabilityFlags flags;
  flags.im = input.source == types::RunSource::channel;
  const bool computer_use_suite =
      input.tool_suites.empty() || std::ranges::find(input.tool_suites, "computer_use") != input.tool_suites.end();
  flags.computer_use = input.computer_use_flag && computer_use_suite;
  flags.automation_available = input.automation_tools;
  flags.international = input.intl_edition;
  const auto unavailable = [&input](std::string_view key) {
    return input.unavailable && input.unavailable->contains(std::string(key));
  };
  flags.ocr.enabled = core::builtin_tool_allowed("ocr", input.intl_edition, core::optional_tool_names(input.intl_edition)) ==
                      core::BuiltinToolAvailability::available;
  flags.ocr.image_input = flags.ocr.enabled && !unavailable("ocr.image");
  flags.ocr.pdf_files = flags.ocr.enabled && !unavailable("ocr.pdf");
  return flags;
}

agent_context::CapabilityFlags run_capability_flags_of(const agent_setup::LoopContext& context) {
  RunCapabilityInput input;
  input.source = context.params->source;
  input.tool_suites = context.params->tool_suites;
  input.intl_edition = types::is_intl_edition();
  if (context.assembly) {
    input.computer_use_flag = context.assembly->flags.computer_use;
    input.automation_tools = context.assembly->automation_tools;
    input.unavailable = &context.assembly->unavailable;
  }
  return run_capability_flags(input);
}

void update_sticky_guidance(PromptShapingFlags& flags, std::string_view latest_request,
                            const std::optional<repos::RunHints>& hints) {
  namespace d = capability_flags_detail;
  std::vector<std::string> skills = requested_skill_names(latest_request);
  if (hints) skills.insert(skills.end(), hints->preferred_skills.begin(), hints->preferred_skills.end());
  if (d::any_in(skills, d::kOfficeSkills) || (hints && hints->office_short_path)) flags.office_sticky = true;
  if (d::any_in(skills, d::kReportSkills) || (hints && hints->report_viz)) flags.report_viz_sticky = true;
}

agent_context::CapabilityFlags request_capability_flags(agent_context::CapabilityFlags run_flags,
                                                        const PromptShapingFlags& sticky,
                                                        std::span<const std::string> tool_names) {
  namespace d = capability_flags_detail;
  run_flags.office = sticky.office_sticky;
  run_flags.report_visualization = sticky.report_viz_sticky;
  run_flags.concise = sticky.concise;
  run_flags.web_tools = d::any_in(tool_names, d::kWebTools);
  run_flags.delegation = d::any_in(tool_names, d::kDelegationTools);
  return run_flags;
}

agent_context::CapabilityFlags capability_flags_for_request(LoopState& state) {
  update_sticky_guidance(state.sample.prompt_flags, agent_core::latest_user_request_text(state.history), state.run_hints);
  return request_capability_flags(state.capability_flags, state.sample.prompt_flags, state.tool_names);
}

}  // namespace hadrel::app::agent_loop
