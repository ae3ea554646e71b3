#include <gtest/gtest.h>

#include <hadrel_lib/agent/delivery/run_delivery_state.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>

#include "dispatch_fixture.hpp"

namespace hadrel::app::agent_run {
namespace dispatch_delivery_test {

using agent_run_fakes::FakeTool;
using Sampled = std::expected<std::vector<tools_core::SampledCandidate>, std::string>;

class DispatchDelivery : public agent_run_fakes::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    std::filesystem::create_directories(std::filesystem::path(state_.run.work_dir) / "outputs");
    command_ = FakeTool::make("run_command");
    tools({reader_, writer_, finisher_, command_});
    state_.delivery = delivery_;
    state_.base_context.delivery_candidates = ledger_;
  }
  std::string in_work(const std::string& relative) const {
    return (std::filesystem::path(state_.run.work_dir) / relative).string();
  }
  std::shared_ptr<FakeTool> command_;
  std::shared_ptr<agent_delivery::RunDeliveryState> delivery_ = std::make_shared<agent_delivery::RunDeliveryState>();
  std::shared_ptr<tools_core::DeliveryCandidateRegistry> ledger_ = std::make_shared<tools_core::DeliveryCandidateRegistry>();
};

TEST_F(DispatchDelivery, CallsRegisterTheirCandidatesBeforeTheyRun) {
  writer_->on_execute = [this](nlohmann::json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
    // Registered before execution.
    EXPECT_EQ(delivery_->candidate_paths.paths(), std::vector<std::string>{in_work("outputs/a.md")});
    co_return tools_core::tool_output_text("written");
  };
  auto outcome = dispatch({{"c1", "write_file", R"({"path":"outputs/a.md","content":"x"})", {}},
                           {"c2", "run_command", R"({"command":"python3 create_docx.py"})", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(result_of("c1"), "written");
  EXPECT_EQ(delivery_->office_kinds.paths(), std::vector<std::string>{"docx"});
}

TEST_F(DispatchDelivery, AFailedCommandSamplingEndsTheDispatchAfterTheResultIsRecorded) {
  ledger_->with_ledger([](tools_core::DeliveryLedger& l, const auto&) {
    l.required_kinds = {2};
    l.sampler = [](const auto&, const auto&) -> Sampled { return std::unexpected(std::string("disk gone")); };
  });
  command_->output_text = "[exit code: 0]";
  auto outcome = dispatch({{"c1", "run_command", R"({"command":"python create_pptx.py --out outputs/deck.pptx"})", {}},
                           {"c2", "read_file", R"({"path":"a"})", {}}});
  const auto& failed = std::get<DispatchFailedStop>(outcome);
  EXPECT_EQ(failed.stop.code, "DELIVERY_UNVERIFIED");
  EXPECT_EQ(failed.stop.message, "无法安全收敛命令交付候选：交付候选内容采样失败：disk gone");
  // The command's own result stands, once; the call after it never ran.
  EXPECT_EQ(result_of("c1"), "[exit code: 0]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'tool' AND tool_call_id = 'c1'"), 1);
  EXPECT_EQ(result_of("c2"), std::string(kInterruptedToolResult));
  EXPECT_EQ(reader_->executions.load(), 0);

  // A failed command is not sampled.
  auto failing = tools_core::tool_output_error("exit 1");
  command_->on_execute = [failing](nlohmann::json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
    co_return failing;
  };
  EXPECT_TRUE(std::holds_alternative<DispatchContinue>(
      dispatch({{"c3", "run_command", R"({"command":"python create_pptx.py --out outputs/deck.pptx"})", {}}})));
}

TEST_F(DispatchDelivery, ResultsAreProjectedWithinTheRunsToolOutputCap) {
  command_->output_text.clear();
  for (int i = 0; i < 600; ++i) command_->output_text += "第" + std::to_string(i) + "行输出内容\n";
  auto plain = dispatch({{"c1", "run_command", R"({"command":"cat a"})", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(plain));
  DispatchOptions options;
  options.tool_output_cap = 4000;
  auto capped = dispatch({{"c2", "run_command", R"({"command":"cat b"})", {}}}, options);
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(capped));
  const std::string shown = result_of("c2");
  EXPECT_LT(shown.size(), result_of("c1").size());
  EXPECT_NE(shown.find("[hadrel-tool-output:v1]"), std::string::npos);
}

}  // namespace dispatch_delivery_test
}  // namespace hadrel::app::agent_run
