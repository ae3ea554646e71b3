// A plugin runtime port for run tests: one plugin whose package declares one
// MCP server, "files".
#pragma once

#include <hadrel_lib/agent/setup/plugin_setup.hpp>

#include <filesystem>
#include <fstream>

namespace hadrel::app::agent_setup::plugin_port_fakes {

class OneServerPluginPort final : public PluginRuntimePort {
 public:
  explicit OneServerPluginPort(std::filesystem::path package) : package_(std::move(package)) {
    std::filesystem::create_directories(package_);
    std::ofstream(package_ / "mcp.json") << R"({"mcpServers":{"files":{"command":"srv"}}})";
  }
  std::expected<PluginWorkspace, std::string> resolve_workspace(const std::string&) override {
    return PluginWorkspace{std::string("ws-1"), "rev-1"};
  }
  std::expected<PluginLoad, PluginError> load(const PluginLoadRequest&) override {
    PluginRecord plugin{"p1", std::nullopt, package_.string(),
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
};

}  // namespace hadrel::app::agent_setup::plugin_port_fakes
