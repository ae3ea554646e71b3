#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_tools_core/catalog/tool_spec_index.hpp>

#include "dispatch_fixture.hpp"

namespace hadrel::app::agent_run {
namespace dispatch_pipeline_test {

using namespace std::chrono_literals;
using agent_run_fakes::FakeTool;
using agent_run_fakes::run_sync;
using nlohmann::json;

using DispatchPipeline = agent_run_fakes::DispatchFixture;

TEST_F(DispatchPipeline, NoCallsStillAppliesSteering) {
  int steered = 0;
  state_.ports.apply_steering_input = [&steered]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
    ++steered;
    co_return true;
  };
  state_.counters.searches = 4;
  auto outcome = dispatch({});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(state_.counters.total_tool_calls, 0u);
  EXPECT_EQ(state_.counters.dispatch_ms, 0u);
  EXPECT_EQ(steered, 1);
  EXPECT_EQ(state_.counters.searches, 0u);
}

TEST_F(DispatchPipeline, StaleCatalogueFailsBeforeAnyEvent) {
  state_.completion.tool_calls = {{"c1", "read_file", "{}", {}}};
  auto outcome = run_sync(dispatch_tool_calls(&state_, generation_ + 1, std::nullopt));
  const auto& failed = std::get<DispatchFailedCoded>(outcome);
  EXPECT_EQ(failed.code, "TOOL_CATALOG_STALE");
  EXPECT_EQ(failed.message, fmt::format("模型采样工具目录代次 {} 与派发代次 {} 不一致", generation_ + 1, generation_));
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(std::holds_alternative<DispatchStopped>(run_sync(dispatch_tool_calls(nullptr, 1, std::nullopt))));
}

TEST_F(DispatchPipeline, CallsPassTheStagesInOrder) {
  auto outcome = dispatch({{"c1", "read_file", R"({"path":"a"})", {}}, {"c2", "finish", "{}", {}}});
  const auto& done = std::get<DispatchContinue>(outcome);
  // finish beside another call is confirmed but does not end the run's turns.
  EXPECT_FALSE(done.finish_requested);
  EXPECT_EQ(sink_->kinds(), (std::vector<std::string>{"run_phase", "tool_call", "tool_result", "run_phase", "tool_call",
                                                      "tool_result", "run_phase"}));
  auto phases = sink_->of<agent_runtime::RunPhaseEvent>();
  EXPECT_EQ(phases[0].phase, "verifying");
  EXPECT_EQ(phases[0].detail, "read_file");
  EXPECT_EQ(phases[1].phase, "finalizing");
  EXPECT_EQ(sink_->of<agent_runtime::ToolCallEvent>()[0].arguments, R"({"path":"a"})");
  EXPECT_EQ(result_of("c1"), "ok");
  EXPECT_EQ(state_.counters.total_tool_calls, 2u);
  EXPECT_EQ(state_.counters.work_calls, 1u);
  EXPECT_EQ(reader_->seen_call_ids, std::vector<std::string>{"c1"});
}

TEST_F(DispatchPipeline, UnknownAndUnexposedToolsAreAnsweredAndTheNextCallRuns) {
  auto hidden = FakeTool::make("list_dir", true);
  tools({reader_, writer_, hidden}, {"read_file", "write_file"});
  auto outcome = dispatch({{"c1", "list_dir", "{}", {}},
                           {"c2", "browser_open", "{}", {}},
                           {"c3", "read_file", "{}", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_TRUE(result_of("c1").starts_with("TOOL_NOT_EXPOSED: list_dir was not executed."));
  EXPECT_TRUE(result_of("c2").starts_with("TOOL_UNAVAILABLE: browser_open was not executed."));
  EXPECT_NE(result_of("c2").find("\n[next] browser_tools_unavailable: "), std::string::npos);
  EXPECT_EQ(result_of("c3"), "ok");
  EXPECT_EQ(hidden->executions.load(), 0);
}

TEST_F(DispatchPipeline, BadArgumentsAreTheCallsResult) {
  auto outcome = dispatch({{"c1", "read_file", R"({"path": )", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_TRUE(result_of("c1").starts_with("工具参数 JSON 解析失败: "));
  EXPECT_EQ(reader_->executions.load(), 0);
}

TEST_F(DispatchPipeline, ToolCallLimitStopsAndFillsTheRest) {
  state_.budget_tracker.max_tool_calls = 1;
  // The write keeps the reads from forming a batch, whose admission would stop before any of them ran.
  auto outcome = dispatch({{"c1", "read_file", "{}", {}}, {"c2", "write_file", "{}", {}}, {"c3", "read_file", "{}", {}}});
  EXPECT_EQ(std::get<DispatchStopped>(outcome).message, "已达工具调用上限（已达最大工具调用次数上限）。");
  EXPECT_EQ(result_of("c1"), "ok");
  EXPECT_EQ(result_of("c2"), std::string(kInterruptedToolResult));
  EXPECT_EQ(result_of("c3"), std::string(kInterruptedToolResult));
}

TEST_F(DispatchPipeline, ThirdIdenticalWriteStopsTheRun) {
  auto outcome = dispatch({{"c1", "write_file", R"({"p":1})", {}},
                           {"c2", "write_file", R"({"p":1})", {}},
                           {"c3", "write_file", R"({"p":1})", {}},
                           {"c4", "read_file", "{}", {}}});
  const auto& failed = std::get<DispatchFailedStop>(outcome);
  EXPECT_EQ(failed.stop.code, "LOOP_REPEAT");
  EXPECT_EQ(result_of("c3"), "检测到连续以相同参数调用写操作（疑似死循环），已停止。");
  EXPECT_EQ(result_of("c4"), std::string(kInterruptedToolResult));
  EXPECT_EQ(writer_->executions.load(), 2);
}

TEST_F(DispatchPipeline, CancellingDuringExecutionInterruptsEveryUnansweredCall) {
  writer_->on_execute = [this](json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
    state_.cancel.cancel();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return tools_core::tool_output_text("finished within grace");
  };
  auto outcome = dispatch({{"c1", "write_file", "{}", {}}, {"c2", "read_file", "{}", {}}});
  EXPECT_TRUE(std::holds_alternative<DispatchCancelled>(outcome));
  EXPECT_EQ(result_of("c1"), std::string(kInterruptedToolResult));
  EXPECT_EQ(result_of("c2"), std::string(kInterruptedToolResult));
  EXPECT_EQ(reader_->executions.load(), 0);
}

TEST_F(DispatchPipeline, StoredDenyRuleAnswersWithoutRunning) {
  exec("INSERT INTO permission_rules (id, tool, action, created_at) VALUES ('rule0001', 'write_file', 'deny', 5)");
  auto outcome = dispatch({{"c1", "write_file", "{}", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(result_of("c1"), "权限规则拒绝了该工具的执行（scope=write_file）。");
  EXPECT_EQ(writer_->executions.load(), 0);
}

TEST_F(DispatchPipeline, DurableLedgerRecordsEffectfulCalls) {
  state_.run.durable_ledger = true;
  auto outcome = dispatch({{"c1", "write_file", R"({"text":"x"})", {}}, {"c2", "read_file", "{}", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 1);
  EXPECT_EQ(text("SELECT status FROM tool_executions WHERE tool_call_id = 'c1'"), "succeeded");
  EXPECT_EQ(text("SELECT assistant_message_id FROM tool_executions"), "msg-1");
}

}  // namespace dispatch_pipeline_test
}  // namespace hadrel::app::agent_run
