#include <hadrel_hooks/hook_runtime.hpp>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <hadrel_hooks/hook_summary.hpp>

namespace hadrel::hooks {
namespace hook_runtime_test {

using namespace std::chrono_literals;
using nlohmann::json;

// --- The output contract ---

struct ContractCase {
  HookEvent event;
  int exit_code;
  std::string out;
  std::string err;
  std::optional<std::string> violation;  // the rendered violation text, or none for an outcome
  HookOutcome outcome{};
};

TEST(HookOutputContract, ExitCodesAndStructuredOutput) {
  const std::vector<ContractCase> cases = {
      {HookEvent::PreToolUse, 0, "", "", std::nullopt, {}},
      {HookEvent::PreToolUse, 0, R"({"decision":"block"})", "", "decision:block requires reason"},
      {HookEvent::PreToolUse, 0, R"({"decision":"block","reason":"no"})", "", std::nullopt, {"no", {}, {}}},
      {HookEvent::PostToolUse, 0, R"({"decision":"block","reason":"no"})", "",
       "unsupported Codex hook contract: PostToolUse decision:block"},
      {HookEvent::PreToolUse, 0, R"({"systemMessage":null})", "",
       "explicit null is not valid in a Codex structured hook output"},
      {HookEvent::PreToolUse, 0, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{}}})", "",
       "unsupported Codex hook contract: updatedInput"},
      {HookEvent::PreToolUse, 0, "ok", "", "invalid JSON: non-JSON stdout is not valid for PreToolUse"},
      {HookEvent::PreToolUse, 2, "", "  ", "PreToolUse exit 2 requires a non-empty stderr reason"},
      {HookEvent::PreToolUse, 2, "", " not now \n", std::nullopt, {"not now", {}, {}}},
      {HookEvent::UserPromptSubmit, 0, "note\n", "", std::nullopt, {{}, "note", {}}},
      {HookEvent::PostToolUse, 0, "note", "", std::nullopt, {}},
      {HookEvent::Stop, 2, "", "why", "unsupported Codex hook contract: Stop exit 2 continuation is unsupported by the Tolvane host"},
      {HookEvent::Interrupt, 1, "", "", "Interrupt handler execution failed with exit code 1"},
      {HookEvent::SessionStart, 2, "", "x", "hook execution failed with exit code 2"},
      {HookEvent::PreToolUse, 0, R"({"extra":1})", "", "field extra is not in the frozen PreToolUse output schema"},
      {HookEvent::Interrupt, 0, R"({"continue":true})", "", "field continue is not in the frozen Interrupt output schema"},
      {HookEvent::PreToolUse, 0, "[1]", "", "invalid JSON: structured output must be an object"},
      {HookEvent::PreToolUse, 0, R"({"continue":false})", "", "unsupported Codex hook contract: continue:false"},
      {HookEvent::PreToolUse, 0, R"({"hookSpecificOutput":{"hookEventName":"PostToolUse"}})", "",
       "hookSpecificOutput.hookEventName does not match dispatched event"},
      {HookEvent::PreToolUse, 0,
       R"({"decision":"approve","hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"r"}})",
       "", "conflicting legacy and hookSpecificOutput PreToolUse decisions"},
      {HookEvent::PreToolUse, 0,
       R"({"systemMessage":"hi","hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"r","additionalContext":"ctx"}})",
       "", std::nullopt, {"r", "ctx", "hi"}},
      {HookEvent::PreToolUse, 0, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})", "",
       "unsupported Codex hook contract: permissionDecision:ask"},
      {HookEvent::PreToolUse, 0, R"({"reason":"x"})", "", "reason without decision"},
      {HookEvent::PreToolUse, 0, R"({"systemMessage":5})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = interpret_handler_output(c.event, c.exit_code, c.out, c.err);
    if (c.violation) {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error().text(), *c.violation) << c.out;
    } else if (c.out == R"({"systemMessage":5})") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with("invalid JSON: ")) << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.out << " -> " << got.error().text();
      EXPECT_EQ(*got, c.outcome) << c.out;
    }
  }
}

TEST(HookDeadlines, TimeoutsAndRaceDeadlines) {
  HookRuntimeLimits limits;
  CommandHandler long_handler;
  long_handler.timeout_secs = 300;
  EXPECT_EQ(handler_timeout(long_handler, limits), 60s);
  EXPECT_EQ(handler_timeout(CommandHandler{}, limits), 10s);
  const auto start = std::chrono::steady_clock::time_point{};
  EXPECT_EQ(handler_race_deadline(start, 4s) - start, 3750ms);
  EXPECT_EQ(handler_race_deadline(start, 400ms) - start, 300ms);
}

TEST(HookMatcher, UnanchoredSearchAndLimits) {
  HookRuntimeLimits limits;
  MatcherGroup bash{"Bash", {}};
  EXPECT_EQ(matcher_group_applies(HookEvent::PreToolUse, bash, "MyBash", limits), true);
  EXPECT_EQ(matcher_group_applies(HookEvent::PreToolUse, bash, "read_file", limits), false);
  EXPECT_EQ(matcher_group_applies(HookEvent::Stop, bash, std::nullopt, limits), true);
  EXPECT_EQ(matcher_group_applies(HookEvent::PreToolUse, bash, std::nullopt, limits).error().code,
            "HOOK_MATCHER_FACT_MISSING");
  MatcherGroup huge{std::string(1025, 'a'), {}};
  EXPECT_EQ(matcher_group_applies(HookEvent::PreToolUse, huge, "a", limits).error(),
            (HookError{"HOOK_MATCHER_TOO_LARGE", "hook matcher is too large"}));
  MatcherGroup broken{"(", {}};
  EXPECT_EQ(matcher_group_applies(HookEvent::PreToolUse, broken, "a", limits).error().code, "HOOK_MATCHER_INVALID");
}

TEST(HookConfigFile, ReadsGroupsAndLimitsHandlers) {
  auto config = parse_codex_hooks_file(json::parse(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
      {"type":"command","command":"./check.sh","timeout":5,"additionalContextLimit":100},
      {"type":"mcp_tool","server":"s","tool":"t","input":{"a":1}},{"type":"prompt"}]}]}})"));
  ASSERT_TRUE(config) << config.error();
  const auto& group = config->at(HookEvent::PreToolUse).at(0);
  EXPECT_EQ(group.matcher, "Bash");
  ASSERT_EQ(group.hooks.size(), 3u);
  EXPECT_EQ(std::get<CommandHandler>(group.hooks[0]).timeout_secs, 5u);
  EXPECT_EQ(std::get<McpToolHandler>(group.hooks[1]).tool, "t");

  json many = json::parse(R"({"hooks":{"Stop":[{"hooks":[]}]}})");
  for (int i = 0; i < 65; ++i) many["hooks"]["Stop"][0]["hooks"].push_back({{"type", "command"}, {"command", "x"}});
  EXPECT_EQ(parse_codex_hooks_file(many).error(), "hook handler count exceeds 64");
}

// --- Dispatch over a scripted plugin runtime ---

struct Script {
  CommandHookOutput output{};
  std::chrono::milliseconds delay{0};
  std::optional<HookError> error;
  std::optional<HookError> authorization_error;
};

class ScriptedRuntime : public PluginHookRuntime {
 public:
  std::map<std::string, Script> scripts;
  std::vector<std::string> executed;

  boost::asio::awaitable<std::expected<void, HookError>> fresh_authorization(const PluginHookEntry&, HookEvent,
                                                                             const HookHandler& handler) override {
    const auto& script = scripts[std::get<CommandHandler>(handler).command];
    if (script.authorization_error) co_return std::unexpected(*script.authorization_error);
    co_return std::expected<void, HookError>{};
  }

  // Runs for its whole delay whatever its token says, like a hook that ignores signals.
  boost::asio::awaitable<std::expected<CommandHookOutput, HookError>> execute_handler(
      const PluginHookEntry&, const HookHandler& handler, HandlerExecution) override {
    const std::string command = std::get<CommandHandler>(handler).command;
    executed.push_back(command);
    const Script script = scripts[command];
    if (script.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, script.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (script.error) co_return std::unexpected(*script.error);
    co_return script.output;
  }
};

CommandHookOutput printed(std::string out, int exit_code = 0) {
  CommandHookOutput output;
  output.stdout_text = std::move(out);
  output.exit_code = exit_code;
  return output;
}

HookHandler command(std::string text) {
  CommandHandler handler;
  handler.command = std::move(text);
  return handler;
}

struct Dispatch {
  std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
  PluginHookEntry plugin;
  HookRuntimeLimits limits;
  util::CancellationToken cancel;

  Dispatch() {
    plugin.plugin_id = "p1";
    plugin.plugin_name = "Plugin One";
    plugin.plugin_root = "/plugins/p1";
    plugin.plugin_data_root = "/data/p1";
    plugin.cwd = "/work";
    plugin.runtime = runtime;
  }

  void add(HookEvent event, std::vector<HookHandler> handlers, std::optional<std::string> matcher = std::nullopt) {
    plugin.config[event].push_back(MatcherGroup{std::move(matcher), std::move(handlers)});
  }

  HookRuntimeResult run(HookEvent event, std::optional<std::string> matcher_value = "write_file") {
    HookDispatchRequest request;
    request.event = event;
    request.input = nlohmann::ordered_json{{"hook_event_name", std::string(hook_event_name(event))}};
    request.matcher_value = std::move(matcher_value);
    request.plugins = std::make_shared<PluginHookSet>(PluginHookSet{plugin});
    request.cancel = cancel;
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, run_plugin_hooks(std::move(request), limits), boost::asio::use_future);
    io.run();
    return done.get();
  }
};

TEST(HookDispatch, BlockingOutcomeDoesNotStopLaterHandlers) {
  Dispatch d;
  d.runtime->scripts["a"].output = printed(R"({"decision":"block","reason":"first"})");
  d.runtime->scripts["b"].output = printed(R"({"decision":"block","reason":"second","systemMessage":"note"})");
  d.add(HookEvent::PreToolUse, {command("a"), command("b")}, "write");
  auto result = d.run(HookEvent::PreToolUse);
  ASSERT_TRUE(result);
  EXPECT_EQ(d.runtime->executed, (std::vector<std::string>{"a", "b"}));
  auto summary = summarize_hook_result(result);
  EXPECT_EQ(summary.block_reason, "first");
  EXPECT_EQ(summary.system_messages, std::vector<std::string>{"note"});
}

TEST(HookDispatch, AdditionalContextShareOneBudget) {
  Dispatch d;
  const std::string six_k(6000, 'c');
  const std::string out = json{{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"additionalContext", six_k}}}}.dump();
  d.runtime->scripts["a"].output = printed(out);
  d.runtime->scripts["b"].output = printed(out);
  d.add(HookEvent::PreToolUse, {command("a"), command("b")});
  auto result = d.run(HookEvent::PreToolUse);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->outcomes.size(), 2u);
  EXPECT_EQ(result->outcomes[0].additional_context->size(), 6000u);
  EXPECT_EQ(result->outcomes[1].additional_context->size(), 2192u);
}

TEST(HookDispatch, PreToolUseFailsClosedOtherEventsFailOpen) {
  Dispatch pre;
  pre.runtime->scripts["a"].output = printed(R"({"decision":"block"})");
  pre.runtime->scripts["b"].output = printed("");
  pre.add(HookEvent::PreToolUse, {command("a"), command("b")});
  auto blocked = pre.run(HookEvent::PreToolUse);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), (HookError{"HOOK_PRE_TOOL_FAILED", "decision:block requires reason"}));
  EXPECT_EQ(pre.runtime->executed, std::vector<std::string>{"a"});
  EXPECT_EQ(summarize_hook_result(blocked).block_reason, "HOOK_PRE_TOOL_FAILED: decision:block requires reason");

  Dispatch post;
  post.runtime->scripts["a"].output = printed(R"({"decision":"block","reason":"x"})");
  post.runtime->scripts["b"].output = printed("");
  post.add(HookEvent::PostToolUse, {command("a"), command("b")});
  auto noted = post.run(HookEvent::PostToolUse);
  ASSERT_TRUE(noted);
  ASSERT_EQ(noted->diagnostics.size(), 1u);
  EXPECT_EQ(noted->diagnostics[0].code, "HOOK_OUTPUT_REJECTED");
  EXPECT_EQ(noted->diagnostics[0].message, "unsupported Codex hook contract: PostToolUse decision:block");
  EXPECT_EQ(post.runtime->executed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(summarize_hook_result(noted).diagnostics, std::vector<std::string>{"plugin=p1 code=HOOK_OUTPUT_REJECTED"});
}

TEST(HookDispatch, UnsupportedHandlersAreDiagnosticsEvenForPreToolUse) {
  Dispatch d;
  CommandHandler async_handler;
  async_handler.command = "bg";
  async_handler.async = true;
  d.add(HookEvent::PreToolUse, {PromptHandler{}, async_handler});
  auto result = d.run(HookEvent::PreToolUse);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->diagnostics.size(), 2u);
  EXPECT_EQ(result->diagnostics[0].code, "HOOK_HANDLER_UNSUPPORTED");
  EXPECT_EQ(result->diagnostics[1].code, "HOOK_ASYNC_UNAVAILABLE");
  EXPECT_TRUE(d.runtime->executed.empty());
}

TEST(HookDispatch, UnplannedEventOnlyReportsItself) {
  Dispatch d;
  d.add(HookEvent::PermissionRequest, {command("a")});
  auto result = d.run(HookEvent::PermissionRequest);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->diagnostics.size(), 1u);
  EXPECT_EQ(result->diagnostics[0].message, "PermissionRequest is recognized but has no runtime event adapter");
  EXPECT_TRUE(d.runtime->executed.empty());
}

TEST(HookDispatch, PluginChecksRouteByEvent) {
  Dispatch pre;
  pre.plugin.cwd = "relative";
  pre.add(HookEvent::PreToolUse, {command("a")});
  EXPECT_EQ(pre.run(HookEvent::PreToolUse).error(),
            (HookError{"HOOK_PATH_INVALID", "'working directory' must be an absolute host-provided path"}));

  Dispatch start;
  start.plugin.plugin_name = "";
  start.add(HookEvent::SessionStart, {command("a")});
  auto result = start.run(HookEvent::SessionStart, std::nullopt);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->diagnostics.size(), 1u);
  EXPECT_EQ(result->diagnostics[0].code, "HOOK_IDENTITY_INVALID");
}

TEST(HookDispatch, AuthorizationErrorsAndOversizedOutput) {
  Dispatch revoked;
  revoked.runtime->scripts["a"].authorization_error = HookError{"PLUGIN_ACCESS_REVOKED", "插件在当前工作区的授权已失效"};
  revoked.add(HookEvent::PreToolUse, {command("a")});
  EXPECT_EQ(revoked.run(HookEvent::PreToolUse).error().code, "PLUGIN_ACCESS_REVOKED");
  EXPECT_TRUE(revoked.runtime->executed.empty());

  Dispatch large;
  large.runtime->scripts["a"].output = printed("x");
  large.runtime->scripts["a"].output.stdout_truncated = true;
  large.add(HookEvent::PreToolUse, {command("a")});
  EXPECT_EQ(large.run(HookEvent::PreToolUse).error(),
            (HookError{"HOOK_OUTPUT_TOO_LARGE", "pre-tool hook output exceeded the configured byte limit"}));
}

TEST(HookDispatch, SlowPreToolHookTimesOutClosed) {
  Dispatch d;
  d.limits.default_timeout = 200ms;
  d.runtime->scripts["slow"].delay = 400ms;
  d.add(HookEvent::PreToolUse, {command("slow")});
  EXPECT_EQ(d.run(HookEvent::PreToolUse).error(), (HookError{"HOOK_TIMEOUT", "hook execution timed out"}));
}

TEST(HookDispatch, CancelledRunStopsBeforeAnyHandler) {
  Dispatch d;
  d.cancel.cancel();
  d.add(HookEvent::PreToolUse, {command("a")});
  EXPECT_EQ(d.run(HookEvent::PreToolUse).error(), (HookError{"HOOK_CANCELLED", "hook event was cancelled"}));
  EXPECT_TRUE(d.runtime->executed.empty());
}

TEST(HookDispatch, InterruptSharesOneBudget) {
  Dispatch d;
  d.limits.interrupt_budget = 400ms;
  for (const char* name : {"a", "b", "c"}) d.runtime->scripts[name].delay = 500ms;
  d.cancel.cancel();  // an interrupt runs for a cancelled run
  d.add(HookEvent::Interrupt, {command("a"), command("b"), command("c")});
  auto result = d.run(HookEvent::Interrupt, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(d.runtime->executed, std::vector<std::string>{"a"});
  ASSERT_EQ(result->diagnostics.size(), 2u);
  EXPECT_EQ(result->diagnostics[0].code, "HOOK_TIMEOUT");
  EXPECT_EQ(result->diagnostics[1], (HookDiagnostic{"p1", "HOOK_INTERRUPT_BUDGET_EXHAUSTED",
                                                    "interrupt cleanup budget was exhausted", 0, 1}));
}

TEST(HookInputs, ToolEventKeysInOrder) {
  HookRunContext context{"s1", "t1", std::nullopt, "/work", "gpt", HookPermissionMode::bypass_permissions};
  HookToolCall call{"write_file", json{{"path", "a"}}, "call_1"};
  EXPECT_EQ(build_pre_tool_use_input(context, call).dump(),
            R"({"session_id":"s1","turn_id":"t1","transcript_path":null,"cwd":"/work","hook_event_name":"PreToolUse","model":"gpt","permission_mode":"bypassPermissions","tool_name":"write_file","tool_input":{"path":"a"},"tool_use_id":"call_1"})");
  auto post = build_post_tool_use_input(context, call, HookToolResponse{"done", true, "execution", false});
  EXPECT_EQ(post["tool_response"].dump(),
            R"({"content":"done","is_error":true,"error_origin":"execution","effects_committed":false})");
  EXPECT_EQ(post.back(), "call_1");
}

}  // namespace hook_runtime_test
}  // namespace hadrel::hooks
