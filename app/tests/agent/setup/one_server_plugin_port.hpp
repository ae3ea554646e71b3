// A plugin runtime port for run tests: one plugin, "p1", whose package
// declares one MCP server, "files".
#pragma once

#include <hadrel_lib/agent/setup/plugin_setup.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace hadrel::app::agent_setup::plugin_port_fakes {

class OneServerPluginPort final : public PluginRuntimePort {
 public:
  explicit OneServerPluginPort(std::filesystem::path package, std::optional<std::string> display_name = std::nullopt)
      : package_(std::move(package)), display_name_(std::move(display_name)) {
    std::filesystem::create_directories(package_);
    std::ofstream(package_ / "mcp.json") << R"({"mcpServers":{"files":{"command":"srv"}}})";
  }
  std::expected<PluginWorkspace, std::string> resolve_workspace(const std::string&) override {
    return PluginWorkspace{std::string("ws-1"), "rev-1"};
  }
  std::expected<PluginLoad, PluginError> load(const PluginLoadRequest&) override {
    PluginRecord plugin{"p1", display_name_, package_.string(),
                        {PluginComponent{PluginComponentKind::mcp, std::vector<std::string>{"mcp.json"}}}};
    return PluginLoad{{plugin}, nullptr};
  }
  std::expected<std::vector<PluginSkill>, std::string> skill_entries(const PluginLoad&) override {
    return std::vector<PluginSkill>{};
  }
  std::expected<std::string, std::string> prepare_process_data_path(const PluginRecord&) override {
    return (package_ / "data").string();
  }
  std::expected<void, std::string> prepare_server_data_path(const PluginMcpServer&) override { return {}; }
  PluginHookSet setup_hooks(const std::vector<PluginRecord>&, const util::HostPaths&,
                            const std::vector<std::string>&) override {
    return PluginHookSet{};
  }

 private:
  std::filesystem::path package_;
  std::optional<std::string> display_name_;
};

}  // namespace hadrel::app::agent_setup::plugin_port_fakes
