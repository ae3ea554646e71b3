#include <hadrel_lib/host/product_dispatch/dispatch.hpp>

#include <array>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <hadrel_lib/host/product_dispatch/command_catalog.hpp>
#include <hadrel_lib/host/product_dispatch/run_commands.hpp>
#include <hadrel_lib/host/product_dispatch/sessions_commands.hpp>
#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_lib/version.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::product_dispatch {

namespace dispatch_detail {

struct CommandGroup;
using GroupHandler = boost::asio::awaitable<CommandResult> (*)(const CommandGroup& group, std::string_view name,
                                                               nlohmann::json args, DispatchContext& context);

// One row of the routing table: the names a group claims and who answers them.
struct CommandGroup {
  std::string_view title;
  const NameSet* names;
  GroupHandler handler;
};

boost::asio::awaitable<CommandResult> answer_not_available(const CommandGroup& group, std::string_view name,
                                                           nlohmann::json, DispatchContext&) {
  co_return std::unexpected(not_available_in_build(group.title, name));
}

// The desktop shell gets a clear answer in a build without cloud sync.
boost::asio::awaitable<CommandResult> answer_cloud_sync(const CommandGroup&, std::string_view name, nlohmann::json,
                                                        DispatchContext&) {
  if (name == "remote_search") co_return std::unexpected(std::string("当前构建未启用 remote-knowledge"));
  co_return std::unexpected(std::string("cloud-sync feature is not enabled in this build"));
}

// Runs a command of a store-backed group as one job on the blocking pool: its
// SQL, file work and provider transfers never hold a runtime worker, and the
// core lock is only ever taken there. The command resumes its caller when done.
// A cancelled caller is not passed on: store work always runs to its end.
boost::asio::awaitable<CommandResult> run_on_blocking_pool(boost::asio::awaitable<CommandResult> command) {
  util::Runtime* runtime = util::Runtime::current();
  if (runtime == nullptr || !db::on_runtime_worker_thread()) co_return co_await std::move(command);
  auto job = boost::asio::co_spawn(runtime->blocking_executor(), std::move(command),
                                   boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                       boost::asio::use_awaitable));
  co_return co_await std::move(job);
}

boost::asio::awaitable<CommandResult> answer_sessions(const CommandGroup&, std::string_view name, nlohmann::json args,
                                                      DispatchContext& context) {
  auto op = run_on_blocking_pool(handle_sessions_command(context, name, std::move(args)));
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> answer_runs(const CommandGroup&, std::string_view name, nlohmann::json args,
                                                  DispatchContext& context) {
  auto op = run_on_blocking_pool(handle_runs_command(context, name, std::move(args)));
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> answer_settings(const CommandGroup&, std::string_view name, nlohmann::json args,
                                                      DispatchContext& context) {
  auto op = run_on_blocking_pool(handle_settings_command(name, std::move(args), context));
  co_return co_await std::move(op);
}

// Claimed and inline groups in the order they are tried. A group that is not
// part of this build answers every one of its names with a coded error; its
// issue replaces the handler here.
constexpr std::array kClaimedGroups{
    CommandGroup{"host capability", &kHostCapsCommands, answer_not_available},
    CommandGroup{"session", &kSessionCommands, answer_sessions},
    CommandGroup{"conversation and work handoff", &kConversationCommands, answer_not_available},
    CommandGroup{"settings", &kSettingsCommands, answer_settings},
    CommandGroup{"catalogue, skill and marketplace", &kCatalogCommands, answer_not_available},
    CommandGroup{"MCP", &kMcpCommands, answer_not_available},
    CommandGroup{"account", &kAccountCommands, answer_not_available},
    CommandGroup{"run", &kRunCommands, answer_runs},
    CommandGroup{"expert", &kExpertCommands, answer_not_available},
    CommandGroup{"scheduled task", &kScheduledTaskCommands, answer_not_available},
    CommandGroup{"runtime and computer-use", &kRuntimeCommands, answer_not_available},
    CommandGroup{"cloud sync", &kCloudSyncCommands, answer_cloud_sync},
    CommandGroup{"IM channel", &kChannelCommands, answer_not_available},
    CommandGroup{"observability", &kObservabilityCommands, answer_not_available},
};

// Answered before any group.
constexpr CommandGroup kHostOverlayGroup{"host overlay", nullptr, answer_not_available};
constexpr CommandGroup kPluginGroup{"plugin", &kPluginCommands, answer_not_available};
constexpr CommandGroup kCapabilityReportGroup{"capability report", nullptr, answer_not_available};
// Tried after the claimed groups.
constexpr CommandGroup kKnowledgeAssistantGroup{"knowledge assistant session", nullptr, answer_not_available};
constexpr CommandGroup kKnowledgeGroup{"knowledge workspace", &kKnowledgeCommands, answer_not_available};
constexpr CommandGroup kMemoryGroup{"memory", &kMemoryCommands, answer_not_available};

constexpr std::array<std::string_view, 6> kDesktopOnlyPrefixes{
    "device_", "meeting", "llm_wiki", "create_meeting", "text_assistant", "edge_models_"};
constexpr std::array<std::string_view, 6> kDesktopOnlyNames{
    "inject_text", "inject_chord", "list_devices", "os_context_snapshot", "local_memory_append", "text_inject_can_type"};

constexpr std::string_view kDesktopOnlyHint = "该命令依赖桌面壳（窗口/托盘/OS 能力），headless 宿主不提供";

nlohmann::json product_command_listing() {
  nlohmann::json commands = nlohmann::json::array();
  for (std::string_view name : list_product_commands()) commands.push_back(name);
  return nlohmann::json{{"commands", std::move(commands)}, {"coreVersion", kCoreVersion}, {"protocolVersion", 1}};
}

}  // namespace dispatch_detail

bool is_desktop_only_command(std::string_view name) noexcept {
  using namespace dispatch_detail;
  for (std::string_view prefix : kDesktopOnlyPrefixes)
    if (name.starts_with(prefix)) return true;
  for (std::string_view exact : kDesktopOnlyNames)
    if (name == exact) return true;
  return false;
}

namespace dispatch_detail {

// The group that answers `name`, or nullptr when none claims it.
const CommandGroup* owning_group(std::string_view name) noexcept {
  if (name == "korrin_resolve" || name == "configure_pellith_work_vision") return &kHostOverlayGroup;
  if (name.starts_with("plugin_")) return &kPluginGroup;
  if (name == "build_capabilities") return &kCapabilityReportGroup;
  for (const CommandGroup& group : kClaimedGroups)
    if (name_in(*group.names, name)) return &group;
  if (name == "knowledge_workspace_assistant_session_bind" || name == "knowledge_workspace_assistant_session_list")
    return &kKnowledgeAssistantGroup;
  if (name_in(*kKnowledgeGroup.names, name)) return &kKnowledgeGroup;
  if (name_in(*kMemoryGroup.names, name)) return &kMemoryGroup;
  return nullptr;
}

}  // namespace dispatch_detail

boost::asio::awaitable<CommandResult> dispatch_product_command(std::string_view raw_name, nlohmann::json args,
                                                               DispatchContext& context) {
  using namespace dispatch_detail;
  const std::string_view name = util::trim_unicode(raw_name);

  // Pre-checks that need no group.
  if (name == "ai_news_v1" || name == "account_validate_session")
    co_return std::unexpected(std::string("TOLVANE_CORE_ACCOUNT_HOST_REQUIRED"));
  if (name == "list_product_commands") co_return product_command_listing();

  if (const CommandGroup* group = owning_group(name)) {
    // Named, not a temporary in the co_await operand: g++ 12 may destroy such temporaries twice.
    auto op = group->handler(*group, name, std::move(args), context);
    co_return co_await std::move(op);
  }

  if (is_desktop_only_command(name)) {
    co_return std::unexpected(product_command_error(
        "desktop-only", fmt::format("command disabled in product-stdio profile: {}", name), kDesktopOnlyHint));
  }
  co_return std::unexpected(
      product_command_error("unknown-command", fmt::format("unknown or unimplemented product command: {}", name)));
}

}  // namespace hadrel::app::product_dispatch
