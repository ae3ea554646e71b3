#include <hadrel_product_shell/plugins/plugin_hook_runtime.hpp>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <hadrel_hooks/hook_summary.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::product_shell::plugins {
namespace plugin_hook_runtime_test {

class PluginHookRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           ("plugin-hooks-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(dir_ / "root");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  hooks::HookRuntimeResult run_pre_tool(std::shared_ptr<hooks::PluginHookRuntime> runtime, std::string command) {
    hooks::PluginHookEntry plugin;
    plugin.plugin_id = "guard";
    plugin.plugin_name = "Guard";
    plugin.plugin_root = (dir_ / "root").string();
    plugin.plugin_data_root = (dir_ / "data").string();
    plugin.cwd = dir_.string();
    plugin.runtime = std::move(runtime);
    hooks::CommandHandler handler;
    handler.command = std::move(command);
    plugin.config[hooks::HookEvent::PreToolUse].push_back(hooks::MatcherGroup{"write_file", {handler}});
    hooks::HookDispatchRequest request;
    request.event = hooks::HookEvent::PreToolUse;
    request.input = hooks::build_pre_tool_use_input(hooks::HookRunContext{"s1", "t1", std::nullopt, dir_.string(), "m"},
                                                    hooks::HookToolCall{"write_file", {{"path", "a.txt"}}, "call_1"});
    request.matcher_value = "write_file";
    request.plugins = std::make_shared<hooks::PluginHookSet>(hooks::PluginHookSet{plugin});
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, hooks::run_plugin_hooks(std::move(request)), boost::asio::use_future);
    io.run();
    return done.get();
  }

  std::filesystem::path dir_;
};

TEST_F(PluginHookRuntime, CommandHookBlocksThroughTheRealRunner) {
  auto allow = [](const hooks::PluginHookEntry&, hooks::HookEvent, const hooks::HookHandler&)
      -> boost::asio::awaitable<std::expected<void, hooks::HookError>> { co_return std::expected<void, hooks::HookError>{}; };
  auto runtime = std::make_shared<InstalledPluginHookRuntime>(hooks::SandboxContext{},
                                                              std::vector<std::pair<std::string, std::string>>{}, allow);
  auto result = run_pre_tool(runtime,
                             R"(grep -q '"tool_name":"write_file"' && printf '{"decision":"block","reason":"%s"}' "$CODEX_PLUGIN_ROOT")");
  ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
  EXPECT_EQ(hooks::summarize_hook_result(result).block_reason, (dir_ / "root").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data"));
}

TEST_F(PluginHookRuntime, WithoutAnAuthorizerPreToolUseFailsClosed) {
  auto runtime = std::make_shared<InstalledPluginHookRuntime>(hooks::SandboxContext{},
                                                              std::vector<std::pair<std::string, std::string>>{});
  auto result = run_pre_tool(runtime, "exit 0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "NOT_AVAILABLE_IN_BUILD");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

}  // namespace plugin_hook_runtime_test
}  // namespace hadrel::product_shell::plugins
