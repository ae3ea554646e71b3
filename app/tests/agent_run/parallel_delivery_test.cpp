#include <hadrel_lib/agent/run/file_delivery.hpp>
#include <hadrel_lib/agent/run/tool_exec.hpp>

#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <hadrel_util/digest.hpp>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run {
namespace parallel_delivery_test {

using namespace std::chrono_literals;
using agent_run_fakes::FakeTool;
using agent_run_fakes::run_sync;
using nlohmann::json;

TEST(ToolArguments, RepairedOrTheParseMessage) {
  EXPECT_EQ(parse_tool_arguments("read_file", R"({"path":"a"})"), (json{{"path", "a"}}));
  auto broken = parse_tool_arguments("read_file", R"({"path": )");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("工具参数 JSON 解析失败: ")) << broken.error();
}

using ParallelExecution = agent_run_fakes::RunStore;

TEST_F(ParallelExecution, PrecheckAdmitsOnlyCallsThatWouldRunWithoutAsking) {
  auto reader = FakeTool::make("read_file", true, false, true);
  llm::LlmToolCall call{"call_1", "read_file", R"({"path":"a"})", {}};
  // Without a risk policy every call counts as one to ask about.
  EXPECT_FALSE(run_sync(parallel_precheck(state_, reader, call)));
  state_.approval_policy = std::make_shared<agent_run_fakes::ScriptedPolicy>();
  EXPECT_TRUE(run_sync(parallel_precheck(state_, reader, call)));

  // Rule writers note their change, so the run reads the rules again.
  exec("INSERT INTO permission_rules (id, tool, action, created_at) VALUES ('rule0001', 'read_file', 'deny', 5)");
  store_->note_permission_rules_changed();
  EXPECT_FALSE(run_sync(parallel_precheck(state_, reader, call)));
  exec("DELETE FROM permission_rules");
  store_->note_permission_rules_changed();

  repos::ToolHookRule approve;
  approve.event = "before";
  approve.tool_pattern = "read_file";
  approve.action = "approve";
  state_.tool_hooks = {approve};
  EXPECT_TRUE(run_sync(parallel_precheck(state_, reader, call)));
  state_.run.unattended = true;
  state_.run.interactive_approval = true;
  EXPECT_FALSE(run_sync(parallel_precheck(state_, reader, call)));
  state_.tool_hooks.clear();
  state_.run.unattended = false;

  auto refusing = FakeTool::make("read_file", true, false, true);
  refusing->profile = std::unexpected(tools_core::tool_output_error("no profile"));
  EXPECT_FALSE(run_sync(parallel_precheck(state_, refusing, call)));
}

TEST_F(ParallelExecution, BatchKeepsOrderAndCountsWaitingOutcomesAgainstTheLimit) {
  std::vector<std::string> trace;
  auto tool = FakeTool::make("read_file", true, false, true);
  tool->on_execute = [&trace](json args, const tools_core::ToolContext& ctx) -> boost::asio::awaitable<tools_core::ToolOutput> {
    trace.push_back("start:" + ctx.tool_call_id);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(args.value("delay", 0)));
    co_await timer.async_wait(boost::asio::use_awaitable);
    trace.push_back("end:" + ctx.tool_call_id);
    co_return tools_core::tool_output_text("out " + ctx.tool_call_id);
  };
  std::vector<ParallelJob> jobs;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string args = i == 3 ? R"({"delay": )" : json{{"delay", i == 0 ? 100 : 10}}.dump();
    jobs.push_back(ParallelJob{{id, "read_file", args, {}}, tool, clone_tool_context(state_.base_context, id), 1});
  }
  auto results = run_sync(run_parallel_batch(state_, std::move(jobs), 8));
  ASSERT_EQ(results.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(results[i]);
    if (i == 3) {
      EXPECT_TRUE(results[i]->is_error);
      EXPECT_TRUE(results[i]->text.starts_with("工具参数 JSON 解析失败: "));
    } else {
      EXPECT_EQ(results[i]->text, "out c" + std::to_string(i));
    }
  }
  auto at = [&](const std::string& what) { return std::find(trace.begin(), trace.end(), what) - trace.begin(); };
  // Seven quick jobs finished but waited behind the first, so the ninth could not start before it.
  EXPECT_LT(at("end:c0"), at("start:c8"));
  EXPECT_LT(at("start:c7"), at("end:c1"));
}

TEST_F(ParallelExecution, CancelledExecutionIsDiscardedAfterItsGrace) {
  auto tool = FakeTool::make("write_file");
  util::CancellationToken cancel;
  tool->on_execute = [cancel](json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
    cancel.cancel();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return tools_core::tool_output_text("late");
  };
  auto call = AuthorizedCall{tool, json::object(), clone_tool_context(state_.base_context, "c1"), "c1", "write_file", 1};
  auto raced = run_sync(race_execution(cancel, execute_authorized(state_, std::move(call)), 2s));
  EXPECT_FALSE(raced);
  EXPECT_EQ(tool->executions.load(), 1);

  auto again = AuthorizedCall{tool, json::object(), clone_tool_context(state_.base_context, "c2"), "c2", "write_file", 1};
  EXPECT_FALSE(run_sync(race_execution(cancel, execute_authorized(state_, std::move(again)), 2s)));
  EXPECT_EQ(tool->executions.load(), 1);
}

TEST(DeliveredPaths, EqualityByComponents) {
  EXPECT_TRUE(path_equals("a/b", "a//b"));
  EXPECT_FALSE(path_equals("/a/b", "a/b"));
  EXPECT_TRUE(path_equals("/x/./y", "/x/./y"));
  EXPECT_FALSE(path_equals("a/b", "a/c"));
}

using FileDelivery = agent_run_fakes::RunStore;

void write_bytes(const std::filesystem::path& path, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << std::string(size, 'x');
}

TEST_F(FileDelivery, RecordsEachPathOnceWithinTheHashBudget) {
  const auto base = dir_ / "base";
  write_bytes(base / "out/report.docx", 12);
  write_bytes(base / "out/deck/big.pptx", 40);
  write_bytes(base / "out/deck/small.pptx", 5);
  DeliveryRunContext context;
  context.base_dir = base.string();
  context.hash_budget_bytes = 30;
  std::vector<std::string> registered;
  context.register_delivered_path = [&registered](const std::string& path) { registered.push_back(path); };
  std::vector<DeliveryEntry> list;
  record_delivery(list, context, (base / "out/report.docx").string());
  record_delivery(list, context, "out/report.docx");
  record_delivery(list, context, "out/notes.unknown");
  record_delivery(list, context, (dir_ / "elsewhere/x.docx").string());
  record_delivery(list, context, "../escape.docx");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "out/report.docx");
  EXPECT_EQ(list[0].kind, "office");
  ASSERT_EQ(list[0].files.size(), 1u);
  EXPECT_EQ(list[0].files[0].sha256, util::sha256_hex(std::string(12, 'x')));

  record_delivery(list, context, "out/deck.pptx");  // not a file: still lists as a delivery without a hash
  list.clear();
  std::filesystem::rename(base / "out/deck", base / "out/deck.pptx");
  record_delivery(list, context, "out/deck.pptx");
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].files.size(), 2u);
  EXPECT_EQ(list[0].files[0].path, "out/deck.pptx/big.pptx");
  EXPECT_TRUE(list[0].files[0].not_hashed);
  EXPECT_FALSE(list[0].files[0].sha256);
  EXPECT_EQ(list[0].files[0].size, 40u);
  EXPECT_TRUE(list[0].files[1].sha256);
  EXPECT_FALSE(registered.empty());
}

TEST_F(FileDelivery, ArtifactScanRegistersAndRemoves) {
  RunArtifactList artifacts;
  ArtifactScanServices services;
  std::vector<ArtifactScanResult> written = {ArtifactWritten{"C:/out/x.png", "x", "image"}};
  EXPECT_FALSE(apply_artifact_scan(state_.base_context, artifacts, services, written));
  services.register_artifact = [](const tools_core::ToolContext&, const std::string& path)
      -> std::expected<json, std::string> { return json{{"path", path}}; };
  EXPECT_EQ(apply_artifact_scan(state_.base_context, artifacts, services, written), true);
  EXPECT_EQ(apply_artifact_scan(state_.base_context, artifacts, services,
                                {ArtifactWritten{"C:/out/x.png", "x2", "image"}, ArtifactSkipped{"out/tmp", "too many"}}),
            true);
  ASSERT_EQ(artifacts.entries.size(), 1u);
  EXPECT_EQ(artifacts.entries[0].title, "x2");
  EXPECT_EQ(artifacts.entries[0].kind, 2);
  EXPECT_EQ(apply_artifact_scan(state_.base_context, artifacts, services, {ArtifactDeleted{"//?/C:/out/x.png"}}), true);
  EXPECT_TRUE(artifacts.entries.empty());
  EXPECT_EQ(apply_artifact_scan(state_.base_context, artifacts, services, {ArtifactSkipped{"a", "b"}}), false);
}

}  // namespace parallel_delivery_test
}  // namespace hadrel::app::agent_run
