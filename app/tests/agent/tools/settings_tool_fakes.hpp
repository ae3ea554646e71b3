// A settings port over an in-memory snapshot that records every write, and the
// helpers that call the settings tool through its tool interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/tools/settings_tool.hpp>
#include <hadrel_lib/settings/settings_port.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::app::agent_tools::settings_tool_fakes {

using nlohmann::json;

inline json base_snapshot(const std::string& default_work_dir) {
  return json{
      {"providers", {{{"id", "p1"}, {"name", "Provider One"}, {"apiKey", "__KEYRING__"}, {"baseUrl", "https://one.example"}},
                     {{"id", "p2"}, {"name", "Provider Two"}, {"apiKey", "__KEYRING__"}, {"baseUrl", "https://two.example"}},
                     {{"name", "no id"}}}},
      {"defaultProviderId", "p1"},
      {"fallbackProviderIds", json::array()},
      {"workDir", nullptr},
      {"defaultWorkDir", default_work_dir},
      {"permissionMode", "normal"},
      {"preferences", {{"language", "zh"}}},
      {"profile", json::object()},
      {"system",
       {{"sandboxProfile", "workspace"},
        {"authorizedFolders", {"/data/kept"}},
        {"trustedWorkDirs", json::array()},
        {"subagentMaxDepth", 3},
        {"subagentMaxParallel", 4},
        {"browserAgentEnabled", false},
        {"checkpointEnabled", true},
        {"proxyUrl", "http://user:pass@proxy.example"},
        {"korrin", {{"enabled", false}, {"selectionEnabled", false}, {"baseUrl", ""}, {"model", "kx"}}}}},
      {"computerUse", {{"enabled", false}}},
      {"workbench", {{"modes", {{{"id", "write"}, {"enabled", true}}, {{"id", "code"}, {"enabled", false}}}}}},
      {"toolHooks", json::array()},
      {"hooks", {{"hooks", json::object()}}},
  };
}

class FakeSettingsPort final : public settings::SettingsPort {
 public:
  explicit FakeSettingsPort(json state) : state(std::move(state)) {}

  settings::SettingsOutcome snapshot() override {
    if (snapshot_error) return std::unexpected(*snapshot_error);
    return state;
  }
  settings::SettingsOutcome patch_core(const json& patch) override { return write("core", patch, nullptr); }
  settings::SettingsOutcome patch_system(const json& patch) override { return write("system", patch, &state["system"]); }
  settings::SettingsOutcome patch_preferences(const json& patch) override {
    return write("preferences", patch, &state["preferences"]);
  }
  settings::SettingsOutcome patch_workbench(const json& patch) override {
    return write("workbench", patch, &state["workbench"]);
  }
  settings::SettingsOutcome patch_computer_use(const json& patch) override {
    return write("computerUse", patch, &state["computerUse"]);
  }
  settings::SettingsOutcome create_workspace(std::string_view name) override {
    writes.emplace_back("workspace", json(std::string(name)));
    if (failing == "workspace") return std::unexpected(std::string("disk full"));
    const std::string path = state["defaultWorkDir"].get<std::string>() + "/" + std::string(name);
    state["workDir"] = path;
    json out = state;
    out["path"] = path;
    return out;
  }

  json state;
  std::vector<std::pair<std::string, json>> writes;
  std::optional<std::string> snapshot_error;
  std::string failing;  // the write that fails

 private:
  settings::SettingsOutcome write(const std::string& which, const json& patch, json* section) {
    writes.emplace_back(which, patch);
    if (failing == which) return std::unexpected("write of " + which + " failed");
    json& target = section ? *section : state;
    for (const auto& [key, value] : patch.items()) {
      if (value.is_object() && target[key].is_object()) {
        target[key].update(value);
      } else {
        target[key] = value;
      }
    }
    return state;
  }
};

// The rendered output split into its parts.
struct RenderedOutput {
  std::string head;  // up to the persisted line: the code prefix and message
  bool persisted = false;
  bool applies_next_run = false;
  json value;
  bool is_error = false;
};

inline RenderedOutput split_output(const tools_core::ToolOutput& output) {
  RenderedOutput out;
  out.is_error = output.is_error;
  const std::string& text = output.text;
  const auto persisted = text.find("\npersisted=");
  const auto next = text.find("\nappliesNextRun=", persisted);
  const auto value = text.find('\n', next + 1);
  EXPECT_NE(persisted, std::string::npos) << text;
  EXPECT_NE(value, std::string::npos) << text;
  if (persisted == std::string::npos || value == std::string::npos) return out;
  out.head = text.substr(0, persisted);
  out.persisted = text.substr(persisted + 11, next - persisted - 11) == "true";
  out.applies_next_run = text.substr(next + 16, value - next - 16) == "true";
  out.value = json::parse(text.substr(value + 1));
  return out;
}

// Calls the tool on a small runtime, as the dispatch pipeline does.
class SettingsToolCaller {
 public:
  explicit SettingsToolCaller(std::shared_ptr<settings::SettingsPort> port) : port_(std::move(port)) {
    util::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 1;
    runtime_ = std::move(*util::Runtime::create(std::move(options)));
    tool_ = make_settings_tool([this](const tools_core::ToolContext&) { return port_; });
  }

  tools_core::ToolOutput call(json arguments) {
    return runtime_->block_on(tool_->execute(std::move(arguments), context));
  }
  RenderedOutput run(json arguments) { return split_output(call(std::move(arguments))); }
  tools_core::ToolPermissionProfile profile(const json& arguments) {
    auto answer = runtime_->block_on(tool_->permission_profile(arguments, context));
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : tools_core::ToolPermissionProfile{};
  }
  void drop_port() { port_.reset(); }

  tools_core::ToolContext context;
  const tools_core::ToolHandle& tool() const { return tool_; }

 private:
  std::shared_ptr<settings::SettingsPort> port_;
  std::unique_ptr<util::Runtime> runtime_;
  tools_core::ToolHandle tool_;
};

}  // namespace hadrel::app::agent_tools::settings_tool_fakes
