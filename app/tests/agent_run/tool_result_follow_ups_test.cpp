#include <hadrel_lib/agent/run/tool_result_follow_ups.hpp>

#include <gtest/gtest.h>

#include "../observation_recorder.hpp"
#include "dispatch_fixture.hpp"

namespace hadrel::app::agent_run {
namespace tool_result_follow_ups_test {

using agent_run_fakes::FakeTool;
using nlohmann::json;

class ResultFollowUps : public agent_run_fakes::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    editor_ = FakeTool::make("apply_edit");
    asker_ = FakeTool::make("ask_user");
    tools({reader_, writer_, finisher_, editor_, asker_});

    // The run's delivery guidance was given earlier: these tests read the other notes alone.
    state_.follow_ups.delivery_note_given = true;
    state_.follow_ups.continuity_note_given = true;
  }
  std::shared_ptr<FakeTool> editor_;
  std::shared_ptr<FakeTool> asker_;
};

TEST_F(ResultFollowUps, RewriteAndEditNotesComeOncePerRun) {
  auto outcome = dispatch({{"c1", "write_file", R"({"path":"Out/A.md"})", {}},
                           {"c2", "write_file", R"({"path":"out/a.md","x":1})", {}},
                           {"c3", "write_file", R"({"path":"out/a.md","x":2})", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(state_.system_notes, std::vector<std::string>{std::string(kRewriteNote)});

  state_.system_notes.clear();
  std::vector<llm::LlmToolCall> edits;
  for (int i = 1; i <= 4; ++i) edits.push_back({"e" + std::to_string(i), "apply_edit", fmt::format(R"({{"path":"b.md","n":{}}})", i), {}});
  outcome = dispatch(edits);
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(state_.system_notes, std::vector<std::string>{std::string(kRepeatedEditNote)});
}

TEST_F(ResultFollowUps, ThirdQuestionGivesTheQuestionNote) {
  std::vector<llm::LlmToolCall> asks;
  for (int i = 1; i <= 4; ++i) asks.push_back({"q" + std::to_string(i), "ask_user", fmt::format(R"({{"q":{}}})", i), {}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch(asks)));
  EXPECT_EQ(state_.follow_ups.questions, 4u);
  EXPECT_EQ(state_.system_notes, std::vector<std::string>{std::string(kQuestionsNote)});
}

TEST_F(ResultFollowUps, ProgressBaselinesAndFailureReports) {
  struct Case {
    const char* name;
    std::string tool;
    bool fails;
    bool progress;
  };
  const std::vector<Case> cases = {
      {"successful write", "write_file", false, true},
      {"failed write", "write_file", true, false},
      {"failed catalogued read", "read_file", true, true},
  };
  observation_recorder::ObservationRecorder observations;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = c.tool == "read_file" ? reader_ : writer_;
    tool->on_execute = [fails = c.fails](json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
      co_return fails ? tools_core::tool_output_error("failed") : tools_core::tool_output_text("ok");
    };
    state_.budget_tracker.tool_call_baseline = 0;
    state_.budget_tracker.tool_calls = 7;
    auto outcome = dispatch({{"p" + std::to_string(++n), c.tool, fmt::format(R"({{"n":{}}})", n), {}}});
    ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
    EXPECT_EQ(state_.budget_tracker.tool_call_baseline, c.progress ? 8u : 0u);
  }
  // Each failed call is reported with its error origin.
  std::vector<std::string> failures;
  for (const auto& seen : observations.seen()) {
    if (seen.kind == "tool_outcome") failures.push_back(seen.payload.dump());
  }
  EXPECT_EQ(failures, (std::vector<std::string>{R"({"tool":"write_file","toolErrorOrigin":"execution"})",
                                                R"({"tool":"read_file","toolErrorOrigin":"execution"})"}));
}

}  // namespace tool_result_follow_ups_test
}  // namespace hadrel::app::agent_run
