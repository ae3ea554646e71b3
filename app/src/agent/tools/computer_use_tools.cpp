#include <hadrel_lib/agent/tools/computer_use_tools.hpp>

#include <spdlog/spdlog.h>

#include <hadrel_util/log.hpp>

namespace hadrel::app::agent_tools {

ToolList computer_use_tools() { return computer_use_tools_with(production_builtin_tool_makers()); }

ToolList computer_use_tools_with(const BuiltinToolMakers& makers) {
  ToolList tools;
  for (std::string_view name : kComputerUseToolNames) {
    if (ToolHandle tool = makers.make(name)) tools.push_back(std::move(tool));
  }
  return tools;
}

bool advance_gate_allows(std::string_view name, bool advance_mode) noexcept {
  if (name == "computer_advance") return advance_mode;
  if (!advance_mode) return name != "browser_advance";
  return name != "browser_type" && name != "browser_eval" && name != "browser_click" && name != "browser_select" &&
         name != "browser_scroll" && name != "browser_scroll_to";
}

void apply_advance_gate(ToolList& tools, bool advance_mode) {
  remove_tools_named(tools, [advance_mode](std::string_view name) { return !advance_gate_allows(name, advance_mode); });
}

std::shared_ptr<computer_use::RunComputerUsePort> open_run_computer_use_port(
    computer_use::ComputerUseService* service, const computer_use::RunComputerUseIdentity& identity) {
  if (!service) return nullptr;
  auto port = service->open_run_port(identity);
  if (port && *port) return std::move(*port);
  util::logger("hadrel_lib::agent::run::loop_setup")
      ->warn("[computer-use] run-scoped port unavailable; computer use disabled for this run");
  return nullptr;
}

}  // namespace hadrel::app::agent_tools
