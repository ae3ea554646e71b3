#include <hadrel_hooks/run_hooks.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hadrel::hooks {
namespace run_hooks_test {

using repos::RunHookCommand;
using repos::RunHookGroup;
using repos::RunHookHandler;
using repos::RunHookHttp;
using repos::RunHooksSettings;

RunHookCommand command(std::string text, std::uint64_t timeout = 5) {
  RunHookCommand c;
  c.command = std::move(text);
  c.timeout = timeout;
  return c;
}

RunHookHttp http(std::string url, std::map<std::string, std::string> headers = {}, std::uint64_t timeout = 5) {
  return RunHookHttp{std::move(url), std::move(headers), timeout};
}

RunHooksSettings one(const std::string& event, RunHookHandler handler) {
  RunHooksSettings hooks;
  hooks.hooks[event].push_back(RunHookGroup{std::nullopt, {std::move(handler)}});
  return hooks;
}

std::string error_of(const RunHooksSettings& hooks) {
  auto valid = validate_run_hooks(hooks);
  return valid ? std::string() : valid.error();
}

TEST(RunHooksValidation, EventNamesAndHandlerCount) {
  EXPECT_EQ(error_of(RunHooksSettings{}), "");
  EXPECT_EQ(error_of(one("RunStarted ", command("x"))), "unsupported hook event: RunStarted ");
  EXPECT_EQ(error_of(one("runFailed", command("x"))), "unsupported hook event: runFailed");
  for (const std::string_view name : kRunHookEventNames) EXPECT_EQ(error_of(one(std::string(name), command("x"))), "");

  RunHooksSettings sixty_four;
  for (int i = 0; i < 32; ++i) {
    sixty_four.hooks["RunStarted"].push_back(RunHookGroup{std::nullopt, {command("a" + std::to_string(i))}});
    sixty_four.hooks["RunFailed"].push_back(RunHookGroup{"m", {command("b" + std::to_string(i))}});
  }
  EXPECT_EQ(error_of(sixty_four), "");
  RunHooksSettings sixty_five = sixty_four;
  // The count is checked before the handler's own rules.
  sixty_five.hooks["RunStarted"].back().hooks.push_back(command("   "));
  EXPECT_EQ(error_of(sixty_five), "hook handler count exceeds 64");
}

TEST(RunHooksValidation, CommandRules) {
  struct Case {
    RunHookCommand handler;
    std::string error;
  };
  RunHookCommand args64 = command("/bin/sh");
  args64.args = std::vector<std::string>(64, "a");
  RunHookCommand args65 = args64;
  args65.args->push_back("b");
  RunHookCommand args_shell = args64;
  args_shell.shell = "bash";
  RunHookCommand powershell = command("x");
  powershell.shell = "powershell";
  RunHookCommand bash = command("x");
  bash.shell = "bash";
  RunHookCommand cased = command("x");
  cased.shell = "PowerShell";
  const std::vector<Case> cases = {
      {command(" \t "), "RunWaiting: command is empty"},
      {args64, ""},
      {args65, "RunWaiting: command args exceed 64"},
      {args_shell, "RunWaiting: shell cannot be combined with command args"},
      {powershell, ""},
      {bash, ""},
      {cased, "RunWaiting: unsupported shell: PowerShell"},
      {command("x", 0), "RunWaiting: timeout must be between 1 and 120 seconds"},
      {command("x", 121), "RunWaiting: timeout must be between 1 and 120 seconds"},
      {command("x", 1), ""},
      {command("x", 120), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(one("RunWaiting", c.handler)), c.error) << c.handler.command;
}

TEST(RunHooksValidation, HttpRules) {
  struct Case {
    RunHookHttp handler;
    std::string error;
  };
  const std::vector<Case> cases = {
      {http("http://127.0.0.2:9999/any/path"), ""},
      {http("http://[::1]:9000/hadrel"), ""},
      {http("http://LOCALHOST:1"), ""},
      {http("https://localhost/x"), ""},
      {http("http://localhost.example.com/"), "RunFailed: only loopback HTTP hook URLs are allowed"},
      {http("http://localhostx/"), "RunFailed: only loopback HTTP hook URLs are allowed"},
      {http("http://user@localhost/"), "RunFailed: only loopback HTTP hook URLs are allowed"},
      {http("ftp://localhost/"), "RunFailed: only loopback HTTP hook URLs are allowed"},
      {http("http://10.0.0.1/"), "RunFailed: only loopback HTTP hook URLs are allowed"},
      {http("http://127.0.0.1/", {}, 0), "RunFailed: timeout must be between 1 and 120 seconds"},
      {http("http://127.0.0.1/", {{"X-Token", "a"}}), ""},
      {http("http://127.0.0.1/", {{"Content-Type", "a"}}), "RunFailed: invalid or reserved HTTP header: Content-Type"},
      {http("http://127.0.0.1/", {{"CE-Source", "a"}}), "RunFailed: invalid or reserved HTTP header: CE-Source"},
      {http("http://127.0.0.1/", {{"X-A", "a\nb"}}), "RunFailed: invalid or reserved HTTP header: X-A"},
      {http("http://127.0.0.1/", {{"  ", "a"}}), "RunFailed: invalid or reserved HTTP header:   "},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(one("RunFailed", c.handler)), c.error) << c.handler.url;
  const std::string not_a_url = error_of(one("RunFailed", http("no scheme here")));
  EXPECT_TRUE(not_a_url.starts_with("RunFailed: invalid URL: ")) << not_a_url;
  // The timeout comes first for an HTTP handler.
  EXPECT_EQ(error_of(one("RunFailed", http("ftp://x", {}, 0))), "RunFailed: timeout must be between 1 and 120 seconds");
}

TEST(RunHooksValidation, LoopbackRule) {
  EXPECT_TRUE(is_loopback_hook_url("http://127.255.0.1:8080/x"));
  EXPECT_TRUE(is_loopback_hook_url("http://[::1]/"));
  EXPECT_FALSE(is_loopback_hook_url("http://[::2]/"));
  EXPECT_FALSE(is_loopback_hook_url("http://localhost./"));
  EXPECT_FALSE(is_loopback_hook_url("http://u:p@127.0.0.1/"));
  EXPECT_FALSE(is_loopback_hook_url("localhost"));
}

RunHookEvent event_named(std::string name, bool terminal) {
  RunHookEvent event;
  event.hook_event_name = std::move(name);
  event.run_id = "r1";
  if (terminal) event.terminal = RunHookTerminal{"failed", "E", "m"};
  return event;
}

TEST(RunHooksSelection, TerminalEventsAlsoSelectRunFinishedOnce) {
  RunHooksSettings hooks;
  hooks.hooks["RunFailed"] = {RunHookGroup{"ignored", {command("shared"), command("failed-only")}}};
  hooks.hooks["RunFinished"] = {RunHookGroup{std::nullopt, {command("finished"), command("shared")}},
                                RunHookGroup{std::nullopt, {http("http://127.0.0.1/")}}};
  hooks.hooks["RunStarted"] = {RunHookGroup{std::nullopt, {command("started")}}};

  const std::vector<RunHookHandler> failed = select_run_hook_handlers(hooks, event_named("RunFailed", true));
  EXPECT_EQ(failed, (std::vector<RunHookHandler>{command("shared"), command("failed-only"), command("finished"),
                                                 http("http://127.0.0.1/")}));
  const auto finished = select_run_hook_handlers(hooks, event_named("RunFinished", true));
  EXPECT_EQ(finished.size(), 3U);
  EXPECT_EQ(select_run_hook_handlers(hooks, event_named("RunStarted", false)),
            (std::vector<RunHookHandler>{command("started")}));
  // Not equal when one field differs.
  EXPECT_EQ(select_run_hook_handlers(one("RunWaiting", command("a", 6)), event_named("RunWaiting", false)).size(), 1U);
}

TEST(RunHookEventPayload, CompactObjectInFixedOrder) {
  RunHookEvent started = event_named("RunStarted", false);
  started.session_id = "s";
  started.cwd = "/w";
  started.source = "local";
  started.permission_mode = "default";
  started.timestamp = 1700000000123;
  EXPECT_EQ(serialize_run_hook_event(started),
            R"({"schema_version":1,"hook_event_name":"RunStarted","run_id":"r1","session_id":"s","cwd":"/w",)"
            R"("source":"local","permission_mode":"default","timestamp":1700000000123})");
  RunHookEvent succeeded = started;
  succeeded.hook_event_name = "RunSucceeded";
  succeeded.terminal = RunHookTerminal{"succeeded", std::nullopt, std::nullopt};
  EXPECT_TRUE(serialize_run_hook_event(succeeded).ends_with(R"("timestamp":1700000000123,"terminal":{"status":"succeeded"}})"));
  succeeded.terminal = RunHookTerminal{"cancelled", "CANCELLED", "stop"};
  EXPECT_TRUE(serialize_run_hook_event(succeeded).ends_with(
      R"("terminal":{"status":"cancelled","code":"CANCELLED","message":"stop"}})"));
}

TEST(RunHooksDispatch, RunsTheSelectedHandlersInTheBackground) {
  std::promise<std::vector<RunHookHandler>> ran;
  auto future = ran.get_future();
  RunHookHandlersRunner runner = [&ran](RunHookEvent event,
                                        std::vector<RunHookHandler> handlers) -> boost::asio::awaitable<std::vector<RunHookOutcome>> {
    EXPECT_EQ(event.hook_event_name, "RunStarted");
    ran.set_value(handlers);
    co_return std::vector<RunHookOutcome>{};
  };
  dispatch_run_hooks(one("RunStarted", command("a")), event_named("RunStarted", false), runner);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<RunHookHandler>{command("a")}));
}

TEST(RunHooksDispatch, NothingSelectedStartsNothing) {
  bool called = false;
  RunHookHandlersRunner runner = [&called](RunHookEvent, std::vector<RunHookHandler>)
      -> boost::asio::awaitable<std::vector<RunHookOutcome>> {
    called = true;
    co_return std::vector<RunHookOutcome>{};
  };
  dispatch_run_hooks(one("RunFailed", command("a")), event_named("RunStarted", false), runner);
  EXPECT_FALSE(called);
}

TEST(RunHooksDispatch, ThisBuildsRunnerSaysItIsNotAvailable) {
  std::promise<std::vector<RunHookOutcome>> done;
  auto future = done.get_future();
  RunHookHandlersRunner runner = [&done](RunHookEvent event, std::vector<RunHookHandler> handlers)
      -> boost::asio::awaitable<std::vector<RunHookOutcome>> {
    auto outcomes = co_await unavailable_run_hook_runner()(std::move(event), std::move(handlers));
    done.set_value(outcomes);
    co_return outcomes;
  };
  RunHooksSettings hooks = one("RunWaiting", command("a"));
  hooks.hooks["RunWaiting"].front().hooks.push_back(http("http://127.0.0.1/"));
  dispatch_run_hooks(hooks, event_named("RunWaiting", false), runner);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto outcomes = future.get();
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_EQ(outcomes[0].handler_type, "command");
  EXPECT_EQ(outcomes[1].handler_type, "http");
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.event, "RunWaiting");
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.status);
    EXPECT_TRUE(outcome.error && outcome.error->starts_with("NOT_AVAILABLE_IN_BUILD")) << outcome.error.value_or("");
  }
}

}  // namespace run_hooks_test
}  // namespace hadrel::hooks
