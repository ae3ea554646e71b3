// The repeat facts of the turn facts as the dispatch uses them: recording a
// call (its signature for the write repeat guard, and the detector's facts),
// resetting the detection, a replayed result, and harmless read-only probes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

RepeatFacts record_repeat_facts(TurnFacts& facts, std::string_view tool_name, std::string_view argument_text);
void reset_repeat_facts(TurnFacts& facts);
std::optional<std::string> precheck_repeat_facts(const TurnFacts& facts, std::string_view tool_name,
                                                 std::string_view argument_text);

// image_measure asking for dominant colours, read-only tools, and run_command
// whose command only reads.
bool is_readonly_probe(std::string_view tool_name, std::string_view argument_text);

}  // namespace hadrel::app::agent_run
