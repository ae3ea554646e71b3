// Fakes shared by the agent-run tests: a scriptable tool, a sink that records
// run events, a migrated main store wrapped as the core's shared connection,
// a task state over them, and a driver that runs one coroutine to its end.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/agent_tool.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::app::agent_run::agent_run_fakes {

// One event loop for the whole test program: cancellation tokens keep their
// waiting channel on the loop that first waited on them, so the loop must
// outlive every token a test creates.
inline boost::asio::io_context& test_loop() {
  static boost::asio::io_context io;
  return io;
}

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  auto& io = test_loop();
  io.restart();
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

// A tool whose hints and answers a test sets; counts its executions.
class FakeTool final : public tools_core::AgentTool {
 public:
  using Execute = std::function<boost::asio::awaitable<tools_core::ToolOutput>(nlohmann::json, const tools_core::ToolContext&)>;

  static std::shared_ptr<FakeTool> make(std::string name, bool read_only = false, bool destructive = false,
                                        bool parallel_safe = false) {
    auto tool = std::make_shared<FakeTool>();
    tool->name = std::move(name);
    tool->read_only = read_only;
    tool->destructive = destructive;
    tool->parallel_safe = parallel_safe;
    return tool;
  }

  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition def;
    def.name = name;
    def.description = "fake " + name;
    def.input_schema = {{"type", "object"}};
    def.read_only = read_only;
    def.destructive = destructive;
    def.idempotent = parallel_safe;
    return def;
  }
  tools_core::ExecutionHints execution_hints() const override {
    tools_core::ExecutionHints hints;
    if (hidden) hints.discovery = tools_core::ToolDiscovery::hidden;
    return hints;
  }
  tools_core::ToolEffectProfile effect_profile() const override {
    return effect ? *effect : tools_core::AgentTool::effect_profile();
  }
  boost::asio::awaitable<tools_core::ReceiptResult> read_receipt(tools_core::MainDbOpening&,
                                                                 const tools_core::ToolContext&) const override {
    co_return receipt;
  }
  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const nlohmann::json& arguments, const tools_core::ToolContext& context) const override {
    if (profile) co_return *profile;
    co_return co_await tools_core::AgentTool::permission_profile(arguments, context);
  }
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json arguments,
                                                         const tools_core::ToolContext& context) const override {
    ++executions;
    {
      std::lock_guard guard(seen_mutex);
      seen_call_ids.push_back(context.tool_call_id);
    }
    if (on_execute) {
      auto task = on_execute(std::move(arguments), context);
      co_return co_await std::move(task);
    }
    co_return tools_core::tool_output_text(output_text);
  }

  std::string name;
  bool read_only = false;
  bool destructive = false;
  bool parallel_safe = false;
  bool hidden = false;
  std::optional<tools_core::ToolEffectProfile> effect;
  std::optional<tools_core::PermissionProfileResult> profile;
  tools_core::ReceiptResult receipt = std::optional<nlohmann::json>{};
  std::string output_text = "ok";
  Execute on_execute;
  mutable std::atomic<int> executions{0};
  mutable std::mutex seen_mutex;
  mutable std::vector<std::string> seen_call_ids;
};

// Keeps every event it receives.
class RecordingSink final : public agent_runtime::RunEventSink {
 public:
  // Called (outside the lock) for every permission_request, as the shell would see it.
  std::function<void(const agent_runtime::PermissionRequestEvent&)> on_permission_request;

  void emit(agent_runtime::RunEvent event) override {
    if (const auto* request = event.get_if<agent_runtime::PermissionRequestEvent>(); request && on_permission_request) {
      on_permission_request(*request);
    }
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
  }
  void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { emit(std::move(event)); }
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override {
    emit(agent_runtime::clone_run_event(entry.event));
  }

  std::vector<agent_runtime::RunEvent> events() const {
    std::lock_guard guard(mutex_);
    std::vector<agent_runtime::RunEvent> copy;
    for (const auto& event : events_) copy.push_back(agent_runtime::clone_run_event(event));
    return copy;
  }
  // The `type` words in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> words;
    for (const auto& event : events()) words.emplace_back(agent_runtime::run_event_kind_name(event.kind()));
    return words;
  }
  template <class Kind>
  std::vector<Kind> of() const {
    std::vector<Kind> found;
    for (auto& event : events()) {
      if (const auto* k = event.get_if<Kind>()) found.push_back(*k);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<agent_runtime::RunEvent> events_;
};

// A plugin runtime that authorises every handler and answers each command
// with the output scripted for it (exit 0 and no output otherwise).
class ScriptedPluginRuntime final : public hooks::PluginHookRuntime {
 public:
  std::map<std::string, hooks::CommandHookOutput> outputs;
  std::vector<std::string> inputs;

  boost::asio::awaitable<std::expected<void, hooks::HookError>> fresh_authorization(const hooks::PluginHookEntry&,
                                                                                    hooks::HookEvent,
                                                                                    const hooks::HookHandler&) override {
    co_return std::expected<void, hooks::HookError>{};
  }
  boost::asio::awaitable<std::expected<hooks::CommandHookOutput, hooks::HookError>> execute_handler(
      const hooks::PluginHookEntry&, const hooks::HookHandler& handler, hooks::HandlerExecution execution) override {
    inputs.push_back(execution.input_text);
    co_return outputs[std::get<hooks::CommandHandler>(handler).command];
  }

  // A plugin set with one plugin whose `event` runs the commands for every tool.
  static std::shared_ptr<const hooks::PluginHookSet> plugin_set(std::shared_ptr<ScriptedPluginRuntime> runtime,
                                                                hooks::HookEvent event,
                                                                std::vector<std::string> commands) {
    hooks::PluginHookEntry plugin;
    plugin.plugin_id = "p1";
    plugin.plugin_name = "P1";
    plugin.plugin_root = "/plugins/p1";
    plugin.plugin_data_root = "/data/p1";
    plugin.cwd = "/work";
    plugin.runtime = std::move(runtime);
    hooks::MatcherGroup group;
    for (auto& command : commands) {
      hooks::CommandHandler handler;
      handler.command = std::move(command);
      group.hooks.push_back(handler);
    }
    plugin.config[event].push_back(std::move(group));
    return std::make_shared<const hooks::PluginHookSet>(hooks::PluginHookSet{std::move(plugin)});
  }
};

inline hooks::CommandHookOutput hook_prints(std::string text, int exit_code = 0, std::string err = {}) {
  hooks::CommandHookOutput output;
  output.stdout_text = std::move(text);
  output.stderr_text = std::move(err);
  output.exit_code = exit_code;
  return output;
}

// A risk policy whose answers a test sets; the target paths are the metadata's "path".
class ScriptedPolicy final : public agent_core::ApprovalPolicy {
 public:
  bool ask = false;
  agent_core::ApprovalPolicyResult<bool> needs_approval(const agent_core::RunSandboxSetting&, std::uint8_t, bool,
                                                        std::string_view) const override {
    return ask;
  }
  agent_core::ApprovalPolicyResult<std::vector<std::string>> derive_target_paths(std::string_view,
                                                                                 const nlohmann::json& metadata,
                                                                                 std::string_view) const override {
    std::vector<std::string> paths;
    if (metadata.is_object() && metadata.contains("path") && metadata["path"].is_string()) {
      paths.push_back(metadata["path"].get<std::string>());
    }
    return paths;
  }
  agent_core::ApprovalPolicyResult<std::optional<std::string>> denied_tool_message(const std::set<std::string>&,
                                                                                   std::string_view,
                                                                                   std::string_view) const override {
    return std::optional<std::string>{};
  }
  agent_core::ApprovalPolicyResult<std::string> annotate_sandbox_hint(std::string_view text, std::string_view,
                                                                      std::string_view) const override {
    return std::string(text);
  }
};

inline std::expected<void, agent_runtime::RuntimeError> remember_nothing(const agent_runtime::ApprovalRequest&,
                                                                        agent_runtime::RememberScope, bool) {
  return {};
}

// A migrated main store with a session and a run row, and a task state over it.
class RunStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           ("agent-run-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(dir_);
    db_path_ = (dir_ / "hadrel.sqlite").string();
    auto conn = db::migrate_main_store(db_path_);
    ASSERT_TRUE(conn) << conn.error().text();
    store_ = std::make_shared<core::CoreConnection>(std::move(*conn));
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
    exec("INSERT INTO agent_runs (run_id, session_id, source, status, state_version, generation, mode, "
         "capability_snapshot_json, created_at, updated_at) VALUES ('r1', 's1', 'local', 'running', 1, 3, 'agent', "
         "'{}', 1, 1)");
    sink_ = std::make_shared<RecordingSink>();
    state_.run.run_id = "r1";
    state_.run.session_id = "s1";
    state_.run.generation = 3;
    state_.run.work_dir = (dir_ / "work").string();
    state_.events = sink_;
    state_.store = store_;
    state_.base_context.run_id = "r1";
    state_.base_context.session_id = "s1";
    state_.base_context.work_dir = state_.run.work_dir;
    state_.base_context.main_db_path = db_path_;
    state_.base_context.events = sink_;
    state_.base_context.cancellation = state_.cancel;
    state_.lifecycle_hooks = std::make_shared<agent_runtime::LifecycleHookRegistry>();
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void exec(const std::string& sql) {
    core::CoreDbLock lock(*store_);
    auto done = lock->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  std::optional<db::DbRow> row(const std::string& sql) {
    core::CoreDbLock lock(*store_);
    auto got = lock->query_row(sql);
    EXPECT_TRUE(got) << sql;
    return got ? *got : std::nullopt;
  }
  std::int64_t count(const std::string& sql) {
    auto r = row(sql);
    return r ? r->get_i64(0).value_or(-1) : -1;
  }
  std::string text(const std::string& sql) {
    auto r = row(sql);
    if (!r) return "<no row>";
    auto value = r->get_opt_string(0);
    return value && *value ? **value : "<null>";
  }

  std::filesystem::path dir_;
  std::string db_path_;
  std::shared_ptr<core::CoreConnection> store_;
  std::shared_ptr<RecordingSink> sink_;
  RegularTaskState state_;
};

}  // namespace hadrel::app::agent_run::agent_run_fakes
