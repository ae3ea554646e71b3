#include <hadrel_lib/agent/run/parallel_batch.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <hadrel_lib/agent/run/repeat_guard.hpp>

#include "dispatch_fixture.hpp"

namespace hadrel::app::agent_run {
namespace parallel_batch_test {

using namespace std::chrono_literals;
using agent_run_fakes::FakeTool;
using nlohmann::json;

// A detector that gives one call (by its arguments) a loop notice.
class NoticeDetector final : public RepeatDetector {
 public:
  explicit NoticeDetector(std::string arguments) : arguments_(std::move(arguments)) {}
  RepeatFacts record(std::string_view, std::string_view argument_text) override {
    RepeatFacts facts;
    if (argument_text == arguments_) facts.notice_text = "连续重复调用";
    return facts;
  }
  std::optional<std::string> replay(std::string_view, std::string_view) const override { return std::nullopt; }
  void reset() override {}

 private:
  std::string arguments_;
};

class ParallelBatch : public agent_run_fakes::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    lister_ = FakeTool::make("list_dir", true, false, true);
    tools({reader_, writer_, finisher_, lister_});
    // Each read yields once, so calls that run together overlap.
    for (auto& tool : {reader_, lister_}) tool->on_execute = tracked_execution(tool);

    // The run's delivery guidance was given earlier: these tests read the other notes alone.
    state_.follow_ups.delivery_note_given = true;
    state_.follow_ups.continuity_note_given = true;
  }

  FakeTool::Execute tracked_execution(std::shared_ptr<FakeTool> tool) {
    // The name, not the tool: a tool holding itself through its own execution never goes away.
    return [this, name = tool->name](json, const tools_core::ToolContext& context) -> boost::asio::awaitable<tools_core::ToolOutput> {
      int unset = -1;
      announced_at_first_run_.compare_exchange_strong(unset, static_cast<int>(sink_->of<agent_runtime::ToolCallEvent>().size()));
      unset = -1;
      counted_at_first_run_.compare_exchange_strong(unset, static_cast<int>(state_.budget_tracker.tool_calls));
      const int now = ++in_flight_;
      int seen = max_in_flight_.load();
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, 0ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
      --in_flight_;
      if (on_call) on_call(context.tool_call_id);
      co_return tools_core::tool_output_text(name + ":" + context.tool_call_id);
    };
  }

  static std::vector<llm::LlmToolCall> reads(int n) {
    std::vector<llm::LlmToolCall> calls;
    for (int i = 1; i <= n; ++i) calls.push_back({"c" + std::to_string(i), "read_file", fmt::format(R"({{"p":{}}})", i), {}});
    return calls;
  }

  // The tool_call_id of the stored tool messages, in the order they entered the conversation.
  std::vector<std::string> result_order() {
    std::vector<std::string> ids;
    core::CoreDbLock lock(*store_);
    auto rows = lock->query_rows("SELECT tool_call_id FROM messages WHERE role = 'tool' ORDER BY rowid");
    EXPECT_TRUE(rows);
    if (rows) {
      for (auto& r : *rows) {
        auto id = r.get_opt_string(0);
        ids.push_back(id && *id ? **id : "");
      }
    }
    return ids;
  }

  std::shared_ptr<FakeTool> lister_;
  std::function<void(const std::string&)> on_call;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> announced_at_first_run_{-1};
  std::atomic<int> counted_at_first_run_{-1};
};

TEST_F(ParallelBatch, ConsecutiveReadsRunTogetherAndAnswerInTheModelsOrder) {
  auto calls = reads(3);
  calls.push_back({"c4", "write_file", "{}", {}});
  // The first read finishes last.
  auto hold = std::make_shared<boost::asio::steady_timer>(agent_run_fakes::test_loop(), 1h);
  reader_->on_execute = [this, hold, inner = reader_->on_execute](json args, const tools_core::ToolContext& context)
      -> boost::asio::awaitable<tools_core::ToolOutput> {
    if (context.tool_call_id == "c1") {
      boost::system::error_code ignored;
      co_await hold->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    auto task = inner(std::move(args), context);
    auto output = co_await std::move(task);
    if (context.tool_call_id == "c3") hold->cancel();
    co_return output;
  };
  auto outcome = dispatch(calls);
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(announced_at_first_run_.load(), 3);
  EXPECT_GE(max_in_flight_.load(), 2);
  EXPECT_EQ(result_order(), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(result_of("c1"), "read_file:c1");
  EXPECT_EQ(result_of("c3"), "read_file:c3");
  EXPECT_EQ(writer_->executions.load(), 1);
  EXPECT_EQ(reader_->executions.load(), 3);
  // Announced once each, in the model's order.
  std::vector<std::string> announced;
  for (const auto& event : sink_->of<agent_runtime::ToolCallEvent>()) announced.push_back(event.call_id);
  EXPECT_EQ(announced, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(state_.budget_tracker.tool_calls, 4u);
}

TEST_F(ParallelBatch, CallsThatFormNoBatchRunOneAtATime) {
  struct Case {
    const char* name;
    std::vector<llm::LlmToolCall> calls;
    bool pre_tool_use_hook;
  };
  const std::vector<Case> cases = {
      {"single eligible call", {{"c1", "read_file", "{}", {}}, {"c2", "write_file", "{}", {}}}, false},
      {"reads separated by a write",
       {{"c1", "read_file", "{}", {}}, {"c2", "write_file", "{}", {}}, {"c3", "list_dir", "{}", {}}},
       false},
      {"plugin PreToolUse hooks", reads(3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    max_in_flight_ = 0;
    state_.plugin_hooks = nullptr;
    if (c.pre_tool_use_hook) {
      auto runtime = std::make_shared<agent_run_fakes::ScriptedPluginRuntime>();
      state_.plugin_hooks = agent_run_fakes::ScriptedPluginRuntime::plugin_set(runtime, hooks::HookEvent::PreToolUse, {"hook"});
    }
    // Call ids are unique per case: the run refuses a second start of a call id.
    auto calls = c.calls;
    for (auto& call : calls) call.id = std::to_string(&c - cases.data()) + call.id;
    auto outcome = dispatch(calls);
    ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
    EXPECT_EQ(max_in_flight_.load(), 1);
    for (const auto& call : calls) {
      EXPECT_EQ(result_of(call.id), call.name == "write_file" ? "ok" : call.name + ":" + call.id);
    }
  }
}

TEST_F(ParallelBatch, TenCallsAreAdmittedBeforeAnyRunsAndAtMostEightRunAtOnce) {
  auto outcome = dispatch(reads(10));
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(counted_at_first_run_.load(), 10);
  EXPECT_EQ(announced_at_first_run_.load(), 10);
  EXPECT_GE(max_in_flight_.load(), 2);
  EXPECT_LE(max_in_flight_.load(), static_cast<int>(kParallelBatchLimit));
  EXPECT_EQ(result_order().size(), 10u);
  EXPECT_EQ(result_of("c10"), "read_file:c10");
}

TEST_F(ParallelBatch, LoopNoticeAbandonsTheBatchAndIsHandledAtItsCall) {
  state_.turn_facts.detector = std::make_shared<NoticeDetector>(R"({"p":2})");
  auto outcome = dispatch(reads(3));
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(max_in_flight_.load(), 1);
  EXPECT_EQ(reader_->executions.load(), 3);
  // read_file is a read-only probe: the notice becomes the probe note, and the call runs.
  ASSERT_EQ(state_.system_notes.size(), 1u);
  EXPECT_EQ(state_.system_notes[0],
            "【系统】你已连续多次以相同参数做探查（`read_file`）。请复用上文结果，改做下一步，不要再同参调用。");
  // Admitted once: the budget counted each call once.
  EXPECT_EQ(state_.budget_tracker.tool_calls, 3u);
  EXPECT_EQ(sink_->of<agent_runtime::ToolCallEvent>().size(), 3u);
}

TEST_F(ParallelBatch, CallKeptOutByThePrecheckRunsSequentiallyWithItsDenial) {
  exec("INSERT INTO permission_rules (id, tool, action, created_at) VALUES ('rule0001', 'list_dir', 'deny', 5)");
  // The denied call sits inside the run of eligible calls: a new slice formed at
  // it must not run the calls after it a second time.
  auto outcome = dispatch({{"c1", "read_file", "{}", {}},
                           {"c2", "list_dir", "{}", {}},
                           {"c3", "read_file", R"({"b":1})", {}},
                           {"c4", "read_file", R"({"b":2})", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_GE(max_in_flight_.load(), 2);
  EXPECT_EQ(result_order(), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(result_of("c2"), "权限规则拒绝了该工具的执行（scope=list_dir）。");
  EXPECT_EQ(result_of("c4"), "read_file:c4");
  EXPECT_EQ(lister_->executions.load(), 0);
  EXPECT_EQ(reader_->executions.load(), 3);
}

TEST_F(ParallelBatch, AFailingJobSettlesOnlyItsOwnCall) {
  reader_->on_execute = [](json, const tools_core::ToolContext& context) -> boost::asio::awaitable<tools_core::ToolOutput> {
    if (context.tool_call_id == "c2") throw std::runtime_error("boom");
    co_return tools_core::tool_output_text("fine " + context.tool_call_id);
  };
  auto outcome = dispatch(reads(3));
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(result_of("c1"), "fine c1");
  EXPECT_NE(result_of("c2").find("内部崩溃"), std::string::npos) << result_of("c2");
  EXPECT_EQ(result_of("c3"), "fine c3");
}

TEST_F(ParallelBatch, AdmissionStopEndsTheDispatchBeforeAnyCallRuns) {
  state_.budget_tracker.max_tool_calls = 2;
  auto outcome = dispatch(reads(3));
  EXPECT_EQ(std::get<DispatchStopped>(outcome).message, "已达工具调用上限（已达最大工具调用次数上限）。");
  EXPECT_EQ(reader_->executions.load(), 0);
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_EQ(result_of(id), std::string(kInterruptedToolResult)) << id;
}

TEST_F(ParallelBatch, StalledAdmissionConsultsTheArbiterWithTheBatchSummary) {
  state_.budget_tracker.soft_threshold = 1;
  state_.budget_tracker.stall_window = 1;
  std::vector<std::string> summaries;
  state_.ports.judge_loop = [&summaries](std::string suspicion, std::string summary) -> boost::asio::awaitable<bool> {
    summaries.push_back(suspicion + "|" + summary);
    co_return false;
  };
  auto outcome = dispatch(reads(3));
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  ASSERT_FALSE(summaries.empty());
  EXPECT_EQ(summaries[0], "budget_stalled|parallel tool-call budget stalled: turns=0 tools=2");
  EXPECT_EQ(state_.system_notes[0], "【系统】并行工具预算曾判定进展不足，独立裁判允许继续。");
  EXPECT_EQ(reader_->executions.load(), 3);
}

TEST_F(ParallelBatch, CancellingDuringTheBatchInterruptsEveryCallOfIt) {
  on_call = [this](const std::string& id) {
    if (id == "c1") state_.cancel.cancel();
  };
  auto calls = reads(3);
  calls.push_back({"c4", "write_file", "{}", {}});
  auto outcome = dispatch(calls, DispatchOptions{{}, 20ms});
  EXPECT_TRUE(std::holds_alternative<DispatchCancelled>(outcome));
  // Also the calls whose jobs finished within the grace.
  for (const char* id : {"c1", "c2", "c3", "c4"}) EXPECT_EQ(result_of(id), std::string(kInterruptedToolResult)) << id;
  EXPECT_EQ(writer_->executions.load(), 0);
}

}  // namespace parallel_batch_test
}  // namespace hadrel::app::agent_run
