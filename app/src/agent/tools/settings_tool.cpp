#include <hadrel_lib/agent/tools/settings_tool.hpp>

#include <chrono>
#include <exception>

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_lib/settings/settings_port.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_tools {

// A named namespace: coroutine frames must not hold types of an unnamed one in unity builds.
namespace settings_tool_detail {

using nlohmann::json;

constexpr std::string_view kToolName = "manage_settings";

tools_core::ToolDefinition settings_tool_definition() {
  tools_core::ToolDefinition def;
  def.name = std::string(kToolName);
  def.description =
      "按需查看或修改 Tolvane 核心产品设置（plane=core）。Tolvane 客户端设置请用 tolvane_manage_settings。"
      "默认不进工具表，需先 use_skill tolvane-setting-manager。白名单写入；密钥、桌面自启/托盘/快捷键、以及 "
      "isUseQKB / kbWatchPaths 等 Tolvane 宿主键不开放。权限与沙箱本 run 冻结，成功以 persisted=true 为准。";
  def.input_schema = {
      {"type", "object"},
      {"properties",
       {{"plane", {{"type", "string"}, {"enum", {"core", "host"}}, {"description", "core=产品 KV；host 会返回 SETTINGS_WRONG_PLANE"}}},
        {"action", {{"type", "string"}, {"enum", {"inspect", "describe", "set", "create_workspace"}}}},
        {"keys", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"patch", {{"type", "object"}}},
        {"name", {{"type", "string"}, {"description", "create_workspace 的目录名"}}},
        {"confirm", {{"type", "boolean"}, {"description", "放宽权限/沙箱/浏览器/Computer Use 时须为 true"}}}}},
      {"required", {"plane", "action"}},
  };
  def.read_only = false;
  def.destructive = false;
  def.idempotent = false;
  return def;
}

bool writes(SettingsAction action) { return action == SettingsAction::set || action == SettingsAction::create_workspace; }

// A port whose store could not be opened: every operation answers why.
class UnreachableSettingsPort final : public settings::SettingsPort {
 public:
  explicit UnreachableSettingsPort(std::string text) : text_(std::move(text)) {}
  settings::SettingsOutcome snapshot() override { return fail(); }
  settings::SettingsOutcome patch_core(const json&) override { return fail(); }
  settings::SettingsOutcome patch_system(const json&) override { return fail(); }
  settings::SettingsOutcome patch_preferences(const json&) override { return fail(); }
  settings::SettingsOutcome patch_workbench(const json&) override { return fail(); }
  settings::SettingsOutcome patch_computer_use(const json&) override { return fail(); }
  settings::SettingsOutcome create_workspace(std::string_view) override { return fail(); }

 private:
  settings::SettingsOutcome fail() const { return std::unexpected(text_); }
  std::string text_;
};

// Whether the requested change could widen what runs may do: writes of that
// kind always ask the user, whatever rule would remember an approval.
bool settings_change_risky(const ManageSettingsArgs& args, const SettingsPortSource& source,
                           const tools_core::ToolContext& context) {
  if (args.action == SettingsAction::create_workspace) return false;
  if (!args.patch) return true;
  const std::map<std::string, json> flat = flatten_settings_patch(*args.patch);
  if (flat.empty()) return true;
  std::optional<json> snapshot;
  if (auto port = source ? source(context) : nullptr) {
    if (auto read = port->snapshot()) snapshot = std::move(*read);
  }
  for (const auto& [key, value] : flat) {
    if (settings_change_needs_confirm(key, value, snapshot ? &*snapshot : nullptr)) return true;
  }
  return false;
}

SettingsToolOutcome run_action(const ManageSettingsArgs& args, const SettingsPortSource& source,
                               const tools_core::ToolContext& context) {
  const SettingsAction action = *args.action;
  if (action == SettingsAction::describe) return settings_tool_describe(args.keys);
  std::shared_ptr<settings::SettingsPort> port = source ? source(context) : nullptr;
  switch (action) {
    case SettingsAction::inspect:
      return settings_tool_inspect(args.keys, port.get());
    case SettingsAction::set:
      return settings_tool_set(args.patch, args.confirm == true, SettingsSetContext{port.get(), context.user_request});
    case SettingsAction::create_workspace:
      return settings_tool_create_workspace(args.name, port.get());
    case SettingsAction::describe:
      break;
  }
  return settings_tool_describe(args.keys);
}

// The refusal of the glue itself, before any action runs.
std::optional<SettingsToolOutcome> gate(const ManageSettingsArgs& args, const tools_core::ToolContext& context) {
  if (!args.plane) return settings_tool_failure("SETTINGS_PLANE_REQUIRED", "缺少 plane：core / host");
  if (*args.plane == SettingsPlane::host) {
    return settings_tool_failure("SETTINGS_WRONG_PLANE",
                                 "核心工具只接受 plane=core。Tolvane 客户端设置请调用 tolvane_manage_settings。", "host");
  }
  if (!args.action) {
    return settings_tool_failure("SETTINGS_ACTION_REQUIRED", "缺少 action：inspect / describe / set / create_workspace");
  }
  if (writes(*args.action) && context.subagent_depth != 0) {
    return settings_tool_failure("SETTINGS_SUBAGENT_DENIED", "子代理不能修改进程级设置");
  }
  if (writes(*args.action) && context.unattended) {
    return settings_tool_failure("SETTINGS_UNATTENDED_DENIED", "无人值守不能修改设置，请用户在设置页操作");
  }
  return std::nullopt;
}

tools_core::ToolOutput output_of(const SettingsToolOutcome& outcome) {
  std::string text = render_settings_tool_outcome(outcome);
  return outcome.ok ? tools_core::tool_output_text(std::move(text)) : tools_core::tool_output_error(std::move(text));
}

class ManageSettingsTool final : public tools_core::AgentTool {
 public:
  explicit ManageSettingsTool(SettingsPortSource source) : source_(std::move(source)) {}

  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override { return settings_tool_definition(); }

  tools_core::ExecutionHints execution_hints() const override {
    tools_core::ExecutionHints hints;
    hints.capability_ids = {"tolvane.settings"};
    hints.demand_gated = true;
    hints.discovery = tools_core::ToolDiscovery::deferred;
    return hints;
  }

  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const json& arguments, const tools_core::ToolContext& context) const override {
    const ManageSettingsArgs args = parse_manage_settings_args(arguments);
    tools_core::ToolPermissionProfile profile = tools_core::permission_profile_from_definition(definition());
    if (args.action == SettingsAction::inspect || args.action == SettingsAction::describe) {
      profile.edit_class = "read";
      profile.read_only = true;
      profile.destructive = false;
      profile.idempotent = true;
      profile.read_effect = true;
      profile.level = 0;
      co_return profile;
    }
    const json* action = arguments.is_object() && arguments.contains("action") ? &arguments.at("action") : nullptr;
    profile.edit_class = "settings";
    profile.tool_name = std::string(kToolName) + ":" + (action && action->is_string() ? action->get<std::string>() : "set");
    profile.read_only = false;
    profile.read_effect = false;
    const bool risky = co_await db::run_db_job([&] {
      try {
        return settings_change_risky(args, source_, context);
      } catch (const std::exception&) {
        return true;
      }
    });
    profile.destructive = risky;
    profile.approval_always_required = risky;
    profile.level = risky ? 2 : 1;
    co_return profile;
  }

  boost::asio::awaitable<tools_core::ToolOutput> execute(json arguments,
                                                         const tools_core::ToolContext& context) const override {
    const ManageSettingsArgs args = parse_manage_settings_args(arguments);
    if (auto refused = gate(args, context)) co_return output_of(*refused);
    const SettingsToolOutcome outcome = co_await db::run_db_job([&] {
      try {
        return run_action(args, source_, context);
      } catch (const std::exception& e) {
        return settings_tool_failure("SETTINGS_UNAVAILABLE", e.what());
      }
    });
    co_return output_of(outcome);
  }

 private:
  SettingsPortSource source_;
};

}  // namespace settings_tool_detail

namespace mst = settings_tool_detail;

ManageSettingsArgs parse_manage_settings_args(const nlohmann::json& arguments) {
  ManageSettingsArgs args;
  if (!arguments.is_object()) return args;
  if (auto it = arguments.find("keys"); it != arguments.end() && it->is_array()) {
    std::vector<std::string> keys;
    for (const auto& key : *it) {
      if (key.is_string()) keys.push_back(key.get<std::string>());
    }
    args.keys = std::move(keys);
  }
  auto word = [&](const char* member) -> std::optional<std::string> {
    auto it = arguments.find(member);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return util::ascii_lower(util::trim_unicode(it->get_ref<const std::string&>()));
  };
  if (auto plane = word("plane")) {
    if (*plane == "core") args.plane = SettingsPlane::core;
    if (*plane == "host") args.plane = SettingsPlane::host;
  }
  if (auto action = word("action")) {
    if (*action == "inspect") args.action = SettingsAction::inspect;
    if (*action == "describe") args.action = SettingsAction::describe;
    if (*action == "set") args.action = SettingsAction::set;
    if (*action == "create_workspace" || *action == "createworkspace") args.action = SettingsAction::create_workspace;
  }
  if (auto it = arguments.find("patch"); it != arguments.end() && !it->is_null()) args.patch = *it;
  if (auto it = arguments.find("name"); it != arguments.end() && it->is_string()) args.name = it->get<std::string>();
  if (auto it = arguments.find("confirm"); it != arguments.end() && it->is_boolean()) args.confirm = it->get<bool>();
  return args;
}

std::string render_settings_tool_outcome(const SettingsToolOutcome& outcome) {
  std::string value;
  try {
    value = outcome.value.dump(2);
  } catch (const nlohmann::json::exception&) {
    value = "{}";
  }
  std::string body = outcome.message + "\npersisted=" + (outcome.persisted ? "true" : "false") +
                     "\nappliesNextRun=" + (outcome.applies_next_run ? "true" : "false") + "\n" + value;
  if (!outcome.ok && outcome.code) return *outcome.code + ": " + body;
  return body;
}

tools_core::ToolHandle make_settings_tool(SettingsPortSource source) {
  return std::make_shared<const mst::ManageSettingsTool>(std::move(source));
}

std::shared_ptr<settings::SettingsPort> run_settings_port(const tools_core::ToolContext& context) {
  if (context.main_db_path.empty()) return nullptr;
  // The data layout as the process resolved it at start, unless the run's store lies elsewhere.
  util::HostPaths paths = util::resolve_startup_paths();
  if (paths.db_path != std::filesystem::path(context.main_db_path) && !context.data_dir.empty()) {
    paths = util::derive_host_paths(context.data_dir);
  }
  auto conn = db::open_db_connection(context.main_db_path);
  if (!conn) return std::make_shared<mst::UnreachableSettingsPort>(conn.error().text());
  auto core = std::make_shared<core::CoreState>();
  core->paths = paths;
  core->ready_at = std::chrono::steady_clock::now();
  core->connection = std::make_shared<core::CoreConnection>(std::move(*conn));
  return std::make_shared<settings::HostSettingsPort>(
      settings::SettingsHost{paths.data_dir, paths.workspace_dir.string(), std::move(core)});
}

tools_core::ToolHandle make_production_settings_tool() { return make_settings_tool(run_settings_port); }

}  // namespace hadrel::app::agent_tools
