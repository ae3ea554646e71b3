#include <hadrel_lib/agent/run/repeat_facts.hpp>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/policy/tool_call_policy.hpp>
#include <hadrel_agent_core/shell/risk_recognisers.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>

namespace hadrel::app::agent_run {

RepeatFacts record_repeat_facts(TurnFacts& facts, std::string_view tool_name, std::string_view argument_text) {
  record_repeat_signature(facts, tool_name, argument_text);
  if (!facts.detector) return {};
  return facts.detector->record(tool_name, argument_text);
}

void reset_repeat_facts(TurnFacts& facts) {
  facts.recent_signatures.clear();
  if (facts.detector) facts.detector->reset();
}

std::optional<std::string> precheck_repeat_facts(const TurnFacts& facts, std::string_view tool_name,
                                                 std::string_view argument_text) {
  if (!facts.detector) return std::nullopt;
  return facts.detector->replay(tool_name, argument_text);
}

bool is_readonly_probe(std::string_view tool_name, std::string_view argument_text) {
  if (tool_name == "image_measure" && argument_text.find("dominant_colors") != std::string_view::npos) return true;
  if (agent_core::is_readonly_tool(tool_name)) return true;
  if (tool_name != "run_command") return false;
  const auto arguments = nlohmann::json::parse(argument_text, nullptr, false);
  if (!arguments.is_object()) return false;
  const auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) return false;
  return agent_core::is_trivially_read_only(command->get<std::string>());
}

}  // namespace hadrel::app::agent_run
