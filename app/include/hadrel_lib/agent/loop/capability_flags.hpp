// Where the activation flags of the capability guidance come from. Set once
// per run: IM (the run came from an IM chat), computer use (the run's flag
// and its tool suite), automation (the run's tool exposure), the edition and
// its OCR scope. Set per request: office and report guidance (sticky once a
// turn asked for them), web tools and delegation (their tools are offered).
// Pure apart from the sticky flags of the loop state.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/context/capability_guidance.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::app::agent_setup {
struct LoopContext;
}  // namespace hadrel::app::agent_setup

namespace hadrel::app::agent_loop {

struct LoopState;
struct PromptShapingFlags;

// What the run-level flags are read from.
struct RunCapabilityInput {
  types::RunSource source = types::RunSource::local;
  bool computer_use_flag = false;         // the run's computer-use tool flag
  std::vector<std::string> tool_suites;   // the run's tool suites; empty: the defaults, computer use among them
  bool automation_tools = false;          // the tool exposure offers the automation tools
  bool intl_edition = true;
  const std::map<std::string, std::string>* unavailable = nullptr;  // capability -> reason
};

agent_context::CapabilityFlags run_capability_flags(const RunCapabilityInput& input);
// The same over what loop setup assembled for the run.
agent_context::CapabilityFlags run_capability_flags_of(const agent_setup::LoopContext& context);

// Marks office and report work as the latest request or the run's hints ask
// for it; once set a flag stays set for the run.
void update_sticky_guidance(PromptShapingFlags& flags, std::string_view latest_request,
                            const std::optional<repos::RunHints>& hints);

// The run's flags with this request's: the sticky office and report flags,
// and web tools and delegation by the tools offered now.
agent_context::CapabilityFlags request_capability_flags(agent_context::CapabilityFlags run_flags,
                                                        const PromptShapingFlags& sticky,
                                                        std::span<const std::string> tool_names);

// Both steps over the loop state: updates its sticky flags and returns this request's flags.
agent_context::CapabilityFlags capability_flags_for_request(LoopState& state);

}  // namespace hadrel::app::agent_loop
