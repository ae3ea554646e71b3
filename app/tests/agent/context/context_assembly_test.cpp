#include <hadrel_lib/agent/context/context_assembly.hpp>
#include <hadrel_lib/agent/context/capability_guidance.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_core/core_state.hpp>

#include "../scratch_main_store.hpp"

namespace hadrel::app::agent_context {
namespace context_assembly_test {

using namespace std::chrono_literals;
namespace ac = agent_core;
using Facts = std::expected<std::vector<ac::ContextFact>, ac::ProviderError>;

// The test loop lives as long as the program: cancellation tokens keep their
// waiting channel on the loop that first waited on them.
boost::asio::io_context& test_loop() {
  static boost::asio::io_context io;
  return io;
}

ContextAssemblyOutcome run(ContextAssemblyInput input) {
  auto& io = test_loop();
  io.restart();
  auto done = boost::asio::co_spawn(io, assemble_turn_context(std::move(input)), boost::asio::use_future);
  io.run();
  return done.get();
}

class ScriptedMemory final : public ac::ContextProvider {
 public:
  using Script = std::function<boost::asio::awaitable<Facts>()>;
  explicit ScriptedMemory(Script script) : script_(std::move(script)) {}
  ac::ProviderDescriptor descriptor() const override { return {}; }  // the assembly gives the descriptor
  boost::asio::awaitable<Facts> collect(ac::CollectionContext) const override { return script_(); }

 private:
  Script script_;
};

std::shared_ptr<const ac::ContextProvider> memory_with(std::string checkpoint, std::string notes, bool usable) {
  return std::make_shared<ScriptedMemory>([=]() -> boost::asio::awaitable<Facts> {
    co_return std::vector<ac::ContextFact>{ac::context_fact("checkpoint", checkpoint), ac::context_fact("notes", notes),
                                           ac::ContextFact{"checkpoint-usable", ac::FactState::known, usable}};
  });
}

std::shared_ptr<const ac::ContextProvider> memory_never_answers() {
  return std::make_shared<ScriptedMemory>([]() -> boost::asio::awaitable<Facts> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Facts{};
  });
}

WorldStateCommitResult committed(std::map<std::string, std::string> sections, std::set<std::string> restoring = {}) {
  WorldStateCommitResult r;
  r.snapshot = WorldStateSnapshot{std::move(sections), std::move(restoring)};
  return r;
}

WorldStateCommitResult with_kind(WorldStateCommitResult::Kind kind, std::string error = {}, bool full = false) {
  WorldStateCommitResult r;
  r.kind = kind;
  r.error = std::move(error);
  r.storage_full = full;
  return r;
}

class ContextAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("INSERT INTO sessions (id, title, created_at, updated_at, goal) VALUES ('s1', 't', 1, 1, '交付周报')");
    exec("INSERT INTO agent_runs (run_id, session_id, source, status, state_version, generation, mode, "
         "capability_snapshot_json, created_at, updated_at) VALUES ('r1', 's1', 'local', 'running', 1, 3, 'agent', "
         "'{}', 1, 1)");
    input_.run_id = "r1";
    input_.session_id = "s1";
    input_.local_calendar_date = "2026-03-05 (UTC+08:00)";
    input_.store = store_;
    input_.loop_notes = &run_notes_;
    input_.provider_timeout = 5s;
    input_.world_state_diff = true;
    TurnTexts& t = input_.texts;
    t.permission = "标准权限";
    t.sandbox = "沙箱档：workspace";
    t.work_dir = "/work";
    t.mode = "execute";
    t.workbench = "general";
    t.shell_runtime = "bash";
    t.time = "2026-03-05T01:02:03Z";
    t.user_instructions = "用户偏好";
    t.situation_block = "<situation>\n看清需求\n</situation>";
  }
  void exec(const std::string& sql) { scratch_.exec(sql); }
  std::vector<std::string> journal(std::string_view type) {
    core::CoreDbLock lock(*store_);
    std::vector<std::string> payloads;
    auto rows = lock->query_rows("SELECT payload_json FROM run_events WHERE event_type = '" + std::string(type) +
                                 "' ORDER BY journal_id");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const db::DbRow& row : *rows) payloads.push_back(row.get_string(0).value_or("?"));
    }
    return payloads;
  }
  static const TurnContext& context_of(const ContextAssemblyOutcome& outcome) {
    if (const auto* failed = std::get_if<ContextAssemblyFailure>(&outcome)) ADD_FAILURE() << failed->message;
    static const TurnContext none;
    const auto* context = std::get_if<TurnContext>(&outcome);
    return context ? *context : none;
  }
  static std::string failure_of(const ContextAssemblyOutcome& outcome) {
    const auto* failed = std::get_if<ContextAssemblyFailure>(&outcome);
    return failed ? failed->message : "<no failure>";
  }

  agent_test_support::ScratchMainStore scratch_{"context-assembly-"};
  std::shared_ptr<core::CoreConnection> store_ = scratch_.store();
  std::vector<std::string> run_notes_;
  ContextAssemblyInput input_;
};

TEST_F(ContextAssemblyTest, AssemblesFactsPromptViewsAndWorldState) {
  run_notes_ = {"earlier note"};
  input_.texts.notes_before_take = {"planning contract"};
  input_.texts.notes_after_take = {"browser line"};
  input_.todo_present = true;
  input_.todo_summary = "- [ ] 写周报";
  input_.task_summary = "";
  input_.ports.session_memory = memory_with("上次做到第三节", "记住口径", true);
  std::optional<WorldStateCommitRequest> seen;
  input_.ports.commit_world_state = [&](WorldStateCommitRequest r) -> boost::asio::awaitable<WorldStateCommitResult> {
    seen = r;
    co_return committed({{"checkpoint", "上次做到第三节"}, {"todos", "- [ ] 写周报"}}, {"checkpoint"});
  };
  std::vector<repos::MessageRecord> history(3);
  history[0].id = "m1";
  history[1].id = "m2";
  history[2].id = "c1";
  history[2].source = "llm_compact";
  input_.history = history;

  const ContextAssemblyOutcome outcome = run(input_);
  const TurnContext& context = context_of(outcome);

  // The calendar view comes first, then one view per provider.
  ASSERT_EQ(context.views.size(), 9u);
  EXPECT_EQ(context.views[0].id, "run.local-calendar");
  EXPECT_EQ(*context.views[0].value, local_calendar_text("2026-03-05 (UTC+08:00)"));
  EXPECT_NE(context.system_prompt.find("Current local calendar date: 2026-03-05 (UTC+08:00)."), std::string::npos);
  const std::vector<std::string> view_ids = {"context.run.security",  "context.run.environment", "context.run.instructions",
                                             "context.step.world",    "context.host.knowledge",  "context.host.browser",
                                             "context.host.scene",    "context.session.memory"};
  for (std::size_t i = 0; i < view_ids.size(); ++i) {
    EXPECT_EQ(context.views[i + 1].id, view_ids[i]);
    EXPECT_EQ(context.views[i + 1].version, "1");
    EXPECT_EQ(context.views[i + 1].value->at("provider"), view_ids[i].substr(std::string_view("context.").size()));
  }
  EXPECT_EQ(context.facts.goal, std::optional<std::string>("交付周报\n" + std::string(kGoalAccountingNote)));
  EXPECT_EQ(context.facts.todos, std::optional<std::string>("- [ ] 写周报"));
  EXPECT_EQ(context.facts.tasks, std::nullopt);
  EXPECT_EQ(context.facts.checkpoint, std::optional<std::string>("上次做到第三节"));
  EXPECT_TRUE(context.checkpoint_usable);
  EXPECT_EQ(context.notes, (std::vector<std::string>{"earlier note", "planning contract", "browser line"}));
  EXPECT_TRUE(run_notes_.empty());

  ASSERT_TRUE(context.world_state_block);
  EXPECT_NE(context.world_state_block->find("上次做到第三节"), std::string::npos);
  EXPECT_NE((context.system_prompt + context.dynamic_block).find("标准权限"), std::string::npos);
  EXPECT_NE(context.dynamic_block.find("看清需求"), std::string::npos);
  // The restoring checkpoint stays in the prompt; the delivered to-dos do not.
  EXPECT_NE(context.dynamic_block.find("<checkpoint>"), std::string::npos);
  EXPECT_EQ(context.dynamic_block.find("<todos>"), std::string::npos);

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->session_id, "s1");
  EXPECT_EQ(seen->anchor_message_id, std::optional<std::string>("m2"));
  EXPECT_EQ(seen->unavailable_sections, std::set<std::string>{});
  EXPECT_TRUE(journal("context.provider_failed").empty());
}

TEST_F(ContextAssemblyTest, SessionMemoryTimeoutIsJournalledAndLeavesMemoryOut) {
  input_.provider_timeout = 50ms;
  input_.ports.session_memory = memory_never_answers();
  std::optional<WorldStateCommitRequest> seen;
  input_.ports.commit_world_state = [&](WorldStateCommitRequest r) -> boost::asio::awaitable<WorldStateCommitResult> {
    seen = r;
    co_return committed({});
  };
  for (int i = 0; i < 2; ++i) {
    const ContextAssemblyOutcome outcome = run(input_);
    const TurnContext& context = context_of(outcome);
    EXPECT_EQ(context.facts.checkpoint, std::nullopt);
    EXPECT_EQ(context.facts.notes, std::nullopt);
    EXPECT_FALSE(context.checkpoint_usable);
    EXPECT_EQ(context.views.size(), 8u);
  }
  EXPECT_EQ(journal("context.provider_failed"),
            (std::vector<std::string>(2, R"({"failureKind":"Timeout","providerId":"session.memory"})")));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->unavailable_sections, (std::set<std::string>{"checkpoint", "notes"}));
}

TEST_F(ContextAssemblyTest, FailuresBeforeCollectionEndTheAssembly) {
  {
    ContextAssemblyInput in = input_;
    in.ports.check_knowledge_binding = [] { return std::optional<std::string>("knowledge source permissions changed during this run"); };
    EXPECT_EQ(failure_of(run(in)), "knowledge source permissions changed during this run");
  }
  {
    ContextAssemblyInput in = input_;
    in.run_id = " r1";
    EXPECT_EQ(failure_of(run(in)), "构建上下文注册表失败: run id must not contain surrounding whitespace");
  }
}

TEST_F(ContextAssemblyTest, StaticProviderOverItsBudgetFailsTheAssembly) {
  input_.texts.user_instructions = std::string(16'777'216, 'x');
  const std::string message = failure_of(run(input_));
  EXPECT_EQ(message.rfind("采集上下文失败: context provider `run.instructions` failed: BudgetExceeded { max_bytes: "
                          "16777216, actual_bytes: ",
                          0),
            0u)
      << message.substr(0, 200);
}

TEST_F(ContextAssemblyTest, MissingRequiredFactFailsTheProjection) {
  input_.texts.shell_runtime.reset();
  EXPECT_EQ(failure_of(run(input_)), "投影上下文失败: required_prompt_fact_missing_or_invalid");
}

TEST_F(ContextAssemblyTest, SceneNeedsSectionAndFacts) {
  input_.texts.scene = SceneTexts{"meeting", "会议纪要", std::nullopt};
  {
    const ContextAssemblyOutcome outcome = run(input_);
    const TurnContext& context = context_of(outcome);
    EXPECT_EQ(context.facts.scene.section, std::optional<std::string>("meeting"));
    EXPECT_NE(context.dynamic_block.find("会议纪要"), std::string::npos);
  }
  input_.texts.scene = SceneTexts{"meeting", std::nullopt, "guidance"};
  const ContextAssemblyOutcome outcome = run(input_);
  const TurnContext& context = context_of(outcome);
  EXPECT_EQ(context.facts.scene.section, std::nullopt);
  EXPECT_EQ(context.facts.scene.guidance, std::nullopt);
}

TEST_F(ContextAssemblyTest, WorldStateSwitchOffCommitsNothing) {
  int commits = 0;
  input_.ports.commit_world_state = [&](WorldStateCommitRequest) -> boost::asio::awaitable<WorldStateCommitResult> {
    ++commits;
    co_return committed({{"notes", "n"}});
  };
  input_.world_state_diff.reset();
  setenv("HADREL_WORLD_STATE_DIFF", "  OFF ", 1);
  const ContextAssemblyOutcome outcome = run(input_);
  unsetenv("HADREL_WORLD_STATE_DIFF");
  EXPECT_EQ(context_of(outcome).world_state_block, std::nullopt);
  EXPECT_EQ(commits, 0);
  // Unset, the snapshot is kept.
  EXPECT_TRUE(context_of(run(input_)).world_state_block);
  EXPECT_EQ(commits, 1);
}

TEST_F(ContextAssemblyTest, BusyCommitIsRetriedUntilItsDeadline) {
  input_.commit_deadline = 40ms;
  input_.commit_retry_tick = 5ms;
  int attempts = 0;
  input_.ports.commit_world_state = [&](WorldStateCommitRequest) -> boost::asio::awaitable<WorldStateCommitResult> {
    ++attempts;
    co_return with_kind(WorldStateCommitResult::Kind::busy);
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(run(input_)), "等待会话上下文提交超时；未重入采样或写入过期事实");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);  // not earlier than its deadline
  EXPECT_GE(attempts, 1);
}

TEST_F(ContextAssemblyTest, BusyThenCommittedGoesOn) {
  input_.commit_retry_tick = 1ms;
  int attempts = 0;
  input_.ports.commit_world_state = [&](WorldStateCommitRequest) -> boost::asio::awaitable<WorldStateCommitResult> {
    co_return ++attempts < 3 ? with_kind(WorldStateCommitResult::Kind::busy) : committed({{"notes", "n"}});
  };
  EXPECT_TRUE(context_of(run(input_)).world_state_block);
  EXPECT_EQ(attempts, 3);
}

TEST_F(ContextAssemblyTest, CancelWhileBusyEndsAtOnce) {
  input_.commit_deadline = 3600s;
  input_.commit_retry_tick = 3600s;
  input_.ports.commit_world_state = [&](WorldStateCommitRequest) -> boost::asio::awaitable<WorldStateCommitResult> {
    input_.cancel.cancel();
    co_return with_kind(WorldStateCommitResult::Kind::busy);
  };
  run_notes_ = {"dropped"};
  EXPECT_TRUE(std::holds_alternative<ContextAssemblyCancelled>(run(input_)));
  EXPECT_TRUE(run_notes_.empty());
}

TEST_F(ContextAssemblyTest, StaleCommitReturnsTheNotesAheadOfNewOnes) {
  run_notes_ = {"a", "b"};
  input_.texts.notes_after_take = {"c"};
  input_.ports.commit_world_state = [&](WorldStateCommitRequest) -> boost::asio::awaitable<WorldStateCommitResult> {
    run_notes_.push_back("added meanwhile");
    co_return with_kind(WorldStateCommitResult::Kind::stale);
  };
  EXPECT_TRUE(std::holds_alternative<ContextAssemblyStale>(run(input_)));
  EXPECT_EQ(run_notes_, (std::vector<std::string>{"a", "b", "c", "added meanwhile"}));
}

TEST_F(ContextAssemblyTest, CommitFailures) {
  using K = WorldStateCommitResult::Kind;
  const std::vector<std::pair<WorldStateCommitResult, std::string>> cases = {
      {with_kind(K::task_failed, "join error"), "持久化上下文任务失败: join error"},
      {with_kind(K::commit_failed, "locked"), "持久化上下文失败: locked"},
  };
  for (const auto& [result, message] : cases) {
    ContextAssemblyInput in = input_;
    in.ports.commit_world_state = [r = result](WorldStateCommitRequest) -> boost::asio::awaitable<WorldStateCommitResult> {
      co_return r;
    };
    EXPECT_EQ(failure_of(run(in)), message);
  }
  input_.ports.commit_world_state = [](WorldStateCommitRequest) -> boost::asio::awaitable<WorldStateCommitResult> {
    co_return with_kind(K::commit_failed, "No space left on device", true);
  };
  const ContextAssemblyOutcome outcome = run(input_);
  const auto* failed = std::get_if<ContextAssemblyFailure>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, std::optional<std::string>("STORAGE_FULL"));
  EXPECT_EQ(failed->category, std::optional<std::string>("storage_full"));
  EXPECT_EQ(failed->detail, std::optional<std::string>("持久化上下文失败：No space left on device"));
  EXPECT_EQ(failed->message, kStorageFullMessage);
}

TEST_F(ContextAssemblyTest, WithoutACommitterNothingIsCommitted) {
  const ContextAssemblyOutcome outcome = run(input_);
  const TurnContext& context = context_of(outcome);
  EXPECT_EQ(context.world_state_block, std::nullopt);
  EXPECT_EQ(context.views.size(), 8u);
  EXPECT_EQ(context.facts.work_dir, "/work");
}

// A run's kept providers and checked facts assemble what fresh ones do, over
// every change of their facts; values are shared only while the facts stay.
TEST_F(ContextAssemblyTest, KeptProvidersAssembleAsFreshOnes) {
  struct Step {
    const char* change;
    std::function<void(ContextAssemblyInput&)> apply;
    std::vector<std::string> changed_views;  // the views made anew against the step before
  };
  input_.ports.session_memory = memory_with("checkpoint", "notes", true);
  const std::vector<Step> steps = {
      {"first", [](ContextAssemblyInput&) {}, {}},
      {"nothing", [](ContextAssemblyInput&) {}, {}},
      {"memory provider made anew, same facts",
       [](ContextAssemblyInput& in) { in.ports.session_memory = memory_with("checkpoint", "notes", true); }, {}},
      {"memory notes", [](ContextAssemblyInput& in) { in.ports.session_memory = memory_with("checkpoint", "later", true); },
       {"context.session.memory"}},
      {"memory flag", [](ContextAssemblyInput& in) { in.ports.session_memory = memory_with("checkpoint", "later", false); },
       {"context.session.memory"}},
      {"time", [](ContextAssemblyInput& in) { in.texts.time = "2026-03-05T01:02:04Z"; }, {"context.run.environment"}},
      {"instructions gone", [](ContextAssemblyInput& in) { in.texts.user_instructions.reset(); },
       {"context.run.instructions"}},
      {"empty instructions", [](ContextAssemblyInput& in) { in.texts.user_instructions = ""; },
       {"context.run.instructions"}},
      {"todos and scene",
       [](ContextAssemblyInput& in) {
         in.todo_present = true;
         in.todo_summary = "- [ ] a";
         in.texts.scene = SceneTexts{"s", "f", std::nullopt};
       },
       {"context.step.world", "context.host.scene"}},
      {"provider time-out", [](ContextAssemblyInput& in) { in.provider_timeout = 4s; },
       {"context.run.security", "context.run.environment", "context.run.instructions", "context.step.world",
        "context.host.knowledge", "context.host.browser", "context.host.scene", "context.session.memory"}},
      {"nothing again", [](ContextAssemblyInput&) {}, {}},
  };
  ContextProviderMemo memo;
  std::vector<ContextView> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply(input_);
    ContextAssemblyInput fresh_input = input_;
    ContextAssemblyInput kept_input = input_;
    kept_input.provider_memo = &memo;
    const ContextAssemblyOutcome fresh_outcome = run(std::move(fresh_input));
    const ContextAssemblyOutcome kept_outcome = run(std::move(kept_input));
    const TurnContext& fresh = context_of(fresh_outcome);
    const TurnContext& kept = context_of(kept_outcome);
    EXPECT_EQ(kept.system_prompt, fresh.system_prompt);
    EXPECT_EQ(kept.dynamic_block, fresh.dynamic_block);
    ASSERT_EQ(kept.views.size(), fresh.views.size());
    for (std::size_t i = 0; i < kept.views.size(); ++i) {
      SCOPED_TRACE(kept.views[i].id);
      EXPECT_EQ(kept.views[i].id, fresh.views[i].id);
      EXPECT_EQ(kept.views[i].version, fresh.views[i].version);
      EXPECT_EQ(kept.views[i].value->dump(), fresh.views[i].value->dump());
      if (previous.empty() || kept.views[i].id == kLocalCalendarViewId) continue;
      const bool changed = std::find(step.changed_views.begin(), step.changed_views.end(), kept.views[i].id) !=
                           step.changed_views.end();
      EXPECT_EQ(kept.views[i].value == previous[i].value, !changed);
    }
    previous = kept.views;
  }
}

TEST(ContextProviderMemo, KeepsAProviderOnlyForTheSameDescriptorAndFacts) {
  using Texts = ac::StaticContextProvider::FactTexts;
  const ac::ProviderDescriptor base = ac::describe_provider("step.world", "1", 3, ac::TrustClass::host_context,
                                                            ac::ProviderRole::Required, ac::FailurePolicy::FailClosed,
                                                            1 << 20)
                                          .value();
  ac::ProviderDescriptor slower = base;
  slower.timeout = 9s;
  ac::ProviderDescriptor smaller = base;
  smaller.max_bytes = 10;
  struct Step {
    const char* change;
    std::size_t slot;
    ac::ProviderDescriptor descriptor;
    Texts facts;
    bool kept;
  };
  const std::vector<Step> steps = {
      {"first", 0, base, {{"goal", "g"}}, false},
      {"same", 0, base, {{"goal", "g"}}, true},
      {"text", 0, base, {{"goal", "h"}}, false},
      {"absent", 0, base, {{"goal", std::nullopt}}, false},
      {"empty", 0, base, {{"goal", ""}}, false},
      {"empty again", 0, base, {{"goal", ""}}, true},
      {"key", 0, base, {{"todos", ""}}, false},
      {"fact added", 0, base, {{"todos", ""}, {"tasks", "t"}}, false},
      {"facts reordered", 0, base, {{"tasks", "t"}, {"todos", ""}}, false},
      {"time-out", 0, slower, {{"tasks", "t"}, {"todos", ""}}, false},
      {"budget", 0, smaller, {{"tasks", "t"}, {"todos", ""}}, false},
      {"another slot", 1, smaller, {{"tasks", "t"}, {"todos", ""}}, false},
      {"first slot untouched", 0, smaller, {{"tasks", "t"}, {"todos", ""}}, true},
  };
  ContextProviderMemo memo;
  std::array<std::shared_ptr<const ac::StaticContextProvider>, kStaticProviderCount> last;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    const auto provider = memo.provider(step.slot, step.descriptor, step.facts);
    EXPECT_EQ(provider == last[step.slot], step.kept);
    last[step.slot] = provider;
    // What the kept one holds is what a fresh one makes of these.
    const ac::StaticContextProvider fresh(step.descriptor, step.facts);
    EXPECT_EQ(provider->descriptor(), step.descriptor);
    EXPECT_EQ(provider->facts_at_hand(), fresh.facts_at_hand());
    ASSERT_TRUE(provider->checked_facts() && fresh.checked_facts());
    EXPECT_EQ(provider->checked_facts()->facts, fresh.checked_facts()->facts);
    EXPECT_EQ(provider->checked_facts()->failure, fresh.checked_facts()->failure);
    EXPECT_EQ(provider->checked_facts()->model_view != nullptr, fresh.checked_facts()->model_view != nullptr);
    if (fresh.checked_facts()->model_view)
      EXPECT_EQ(provider->checked_facts()->model_view->dump(), fresh.checked_facts()->model_view->dump());
  }
}

TEST(WorldStateAnchor, SkipsCompactionRecordsAndBlankIds) {
  std::vector<repos::MessageRecord> history(4);
  history[0].id = "m1";
  history[1].id = "v1";
  history[1].source = "compact_view";
  history[2].id = "";
  history[3].id = "c1";
  history[3].source = "llm_compact";
  EXPECT_EQ(world_state_anchor(history), std::optional<std::string>("m1"));
  EXPECT_EQ(world_state_anchor(std::span<const repos::MessageRecord>{}), std::nullopt);
}

}  // namespace context_assembly_test
}  // namespace hadrel::app::agent_context
