// The tool entry profile of a run: its very first model request of a plain
// first user turn in execute mode may offer only a light set of reading and
// searching tools; as soon as the run shows any sign of real work the profile
// turns ordinary for good and the full exposed list is offered. Each decision
// is observed as "tool_entry_profile". Reads HADREL_TOOL_LIGHT_ENTRY at each
// use. REQUIRES external synchronization (the run's task).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/loop/sample_state.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::app::agent_loop {

inline constexpr std::array<std::string_view, 9> kLightEntryTools = {
    "read_file", "write_file", "list_dir", "grep_files", "glob_files", "ask_user", "use_skill", "tool_search",
    "search_mcp_tool"};

// The skill names a text asks for: each name written after "/skill:"
// (letters, digits and "-") and the known skill words written as a word.
std::vector<std::string> requested_skill_names(std::string_view text);

// What the profile reads of the run.
struct ToolEntryInput {
  std::string run_id;
  std::string session_id;
  std::string run_mode;
  types::RunSource source = types::RunSource::local;
  std::optional<repos::RunHints> run_hints;  // the run's own hints
  std::span<const repos::MessageRecord> messages;
  std::vector<std::string> registered_tools;
  std::vector<std::string> non_deferrable;  // of the run's catalogue
  bool deferral = false;
  bool light_switch = false;
  bool pending_work = false;  // running jobs or background sub-agents of the session
};

// The definitions to offer. Updates the entry state; leaving the light entry
// drops the sticky tool table so that the next request is built afresh.
std::vector<llm::LlmToolDef> apply_tool_entry_profile(SampleState& sample, const ToolEntryInput& input,
                                                      std::vector<llm::LlmToolDef> definitions);

}  // namespace hadrel::app::agent_loop
