#include <hadrel_lib/agent/run/dispatch_verdicts.hpp>

#include <gtest/gtest.h>

#include <hadrel_lib/agent/run/repeat_facts.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>

#include "../observation_recorder.hpp"
#include "dispatch_fixture.hpp"

namespace hadrel::app::agent_run {
namespace dispatch_verdicts_test {

using namespace std::chrono_literals;
using agent_run_fakes::FakeTool;

// Gives every call of one tool the scripted facts; counts resets.
class ScriptedFacts final : public RepeatDetector {
 public:
  std::string tool = "write_file";
  RepeatFacts facts;
  int resets = 0;
  RepeatFacts record(std::string_view tool_name, std::string_view) override {
    return tool_name == tool ? facts : RepeatFacts{};
  }
  std::optional<std::string> replay(std::string_view, std::string_view) const override { return std::nullopt; }
  void reset() override { ++resets; }
};

class DispatchVerdicts : public agent_run_fakes::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    opener_ = FakeTool::make("browser_open");
    tools({reader_, writer_, finisher_, opener_});
    detector_ = std::make_shared<ScriptedFacts>();
    state_.turn_facts.detector = detector_;
    // The run's delivery guidance was given earlier: these tests read the verdicts' notes alone.
    state_.follow_ups.delivery_note_given = true;
    state_.follow_ups.continuity_note_given = true;
  }

  // The arbiter answers `stop`; every question is kept as "suspicion|summary".
  void judge(bool stop) {
    state_.ports.judge_loop = [this, stop](std::string suspicion, std::string summary) -> boost::asio::awaitable<bool> {
      judged_.push_back(suspicion + "|" + summary);
      co_return stop;
    };
  }

  std::shared_ptr<FakeTool> opener_;
  std::shared_ptr<ScriptedFacts> detector_;
  std::vector<std::string> judged_;
};

TEST(LoopSuspicion, FromTheNoticeText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"压缩后仍在重复同一调用", "post_compaction"},
      {"深度重复", "circuit_repeat"},
      {"连续重复调用", "circuit_repeat"},
      {"no progress", "soft_doom"},
  };
  for (const auto& [notice, suspicion] : cases) EXPECT_EQ(loop_suspicion_of_notice(notice), suspicion) << notice;
}

TEST(ReadonlyProbe, ToolsAndCommands) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"image_measure", R"({"mode":"dominant_colors"})", true},
      {"read_file", R"({"path":"a"})", true},
      {"run_command", R"({"command":"ls -la"})", true},
      {"run_command", R"({"command":"rm -rf build"})", false},
      {"run_command", "not json", false},
      {"write_file", R"({"path":"a"})", false},
  };
  for (const auto& [tool, arguments, probe] : cases) EXPECT_EQ(is_readonly_probe(tool, arguments), probe) << tool << arguments;
}

TEST_F(DispatchVerdicts, BudgetStallIsJudgedAndAnsweredByRunKind) {
  struct Case {
    const char* name;
    std::uint32_t consultations;
    bool stop;
    bool unattended;
    bool stopped;      // the dispatch ends as stopped with the stalled label
    const char* note;  // else the note it adds
  };
  const std::vector<Case> cases = {
      {"allowed", 0, false, false, false, "【系统】工具调用预算曾判定进展不足，独立裁判允许继续。请换思路推进。"},
      {"stop in an attended run", 0, true, false, false, "【系统】工具调用预算曾判定进展不足。交互任务继续，请换思路推进。"},
      {"stop in an unattended run", 0, true, true, true, ""},
      {"fourth stall", 3, false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.system_notes.clear();
    judged_.clear();
    state_.budget_tracker = {};
    state_.budget_tracker.soft_threshold = 1;
    state_.budget_tracker.stall_window = 1;
    state_.budget_tracker.tool_calls = 5;
    state_.counters.arbiter_consultations = c.consultations;
    state_.run.unattended = c.unattended;
    judge(c.stop);
    const std::string id = std::string("s") + std::to_string(&c - cases.data());
    auto outcome = dispatch({{id, "write_file", fmt::format(R"({{"n":"{}"}})", id), {}}});
    if (c.stopped) {
      EXPECT_EQ(std::get<DispatchStopped>(outcome).message, "已达工具调用上限（超过软预算后持续无有效进展）。");
    } else {
      ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
      ASSERT_EQ(state_.system_notes.size(), 1u);
      EXPECT_EQ(state_.system_notes[0], c.note);
      EXPECT_EQ(state_.budget_tracker.tool_call_baseline, 6u);
    }
    if (c.consultations < 3) {
      ASSERT_EQ(judged_.size(), 1u);
      EXPECT_EQ(judged_[0], "budget_stalled|tool-call budget stalled: turns=0 tools=6 tool=write_file");
      EXPECT_EQ(state_.counters.arbiter_consultations, c.consultations + 1);
    } else {
      EXPECT_TRUE(judged_.empty());
    }
  }
}

TEST_F(DispatchVerdicts, StopTextAndExtraNotesOfTheFacts) {
  detector_->facts.extra_notes = {"note one", "note two"};
  auto outcome = dispatch({{"c1", "write_file", "{}", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_EQ(state_.system_notes, (std::vector<std::string>{"note one", "note two"}));

  detector_->facts = {};
  detector_->facts.stop_text = "必须停止";
  outcome = dispatch({{"c2", "write_file", R"({"x":1})", {}}, {"c3", "read_file", "{}", {}}});
  EXPECT_EQ(std::get<DispatchStopped>(outcome).message, "必须停止");
  EXPECT_EQ(result_of("c2"), "必须停止");
  EXPECT_EQ(result_of("c3"), std::string(kInterruptedToolResult));
  EXPECT_EQ(writer_->executions.load(), 1);
}

TEST_F(DispatchVerdicts, LoopNoticeIsAnsweredByToolAndRunKind) {
  const std::string notice = "连续重复调用";
  struct Case {
    const char* name;
    std::string tool;
    std::uint32_t consultations;
    std::optional<bool> judge_stop;  // none: no arbiter question expected
    std::string permission_mode;
    bool unattended;
    bool executed;
    std::string result_prefix;  // of a call that did not run
    std::string note;           // the note a call that ran adds
    bool loop_stop;             // the dispatch fails with LOOP_REPEAT
  };
  const std::vector<Case> cases = {
      {"navigation", "browser_open", 0, std::nullopt, "", false, false, "repeat_navigation: 已连续多次以相同参数调用 `browser_open`，本次未执行。", "", false},
      {"read-only probe", "read_file", 0, std::nullopt, "", false, true, "",
       "【系统】你已连续多次以相同参数做探查（`read_file`）。请复用上文结果，改做下一步，不要再同参调用。", false},
      {"arbiter allows", "write_file", 0, false, "", false, true, "",
       "【系统】循环仲裁允许继续（circuit_repeat）。请换参数或复用已有结果，避免空转。", false},
      {"arbiter stops an unattended run", "write_file", 0, true, "", true, false, "独立裁判判定应停止：连续重复调用", "", true},
      {"arbiter stops a full-access run", "write_file", 0, true, "auto", false, true, "",
       "【系统】完全访问不因重复调用停止。你已连续以相同参数调用 `write_file`。请换参数或复用已有结果，不要再原样重试。", false},
      {"no consultations left, unattended", "write_file", 3, std::nullopt, "", true, false,
       "检测到工具死循环且当前为无人值守：连续重复调用", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.system_notes.clear();
    judged_.clear();
    detector_->tool = c.tool;
    detector_->facts = {};
    detector_->facts.notice_text = notice;
    state_.counters.arbiter_consultations = c.consultations;
    state_.run.permission_mode = c.permission_mode;
    state_.run.unattended = c.unattended;
    judge(c.judge_stop.value_or(false));
    auto tool = c.tool == "browser_open" ? opener_ : c.tool == "read_file" ? reader_ : writer_;
    const int before = tool->executions.load();
    const std::string id = std::string("n") + std::to_string(&c - cases.data());
    auto outcome = dispatch({{id, c.tool, R"({"same":true})", {}}});
    EXPECT_EQ(tool->executions.load() - before, c.executed ? 1 : 0);
    if (c.loop_stop) {
      const auto& failed = std::get<DispatchFailedStop>(outcome);
      EXPECT_EQ(failed.stop.code, "LOOP_REPEAT");
      EXPECT_EQ(failed.stop.reason, "doom_loop");
    } else {
      ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
    }
    if (!c.executed) {
      EXPECT_TRUE(result_of(id).starts_with(c.result_prefix)) << result_of(id);
    }
    if (!c.note.empty()) {
      EXPECT_EQ(state_.system_notes, std::vector<std::string>{c.note});
    }
    if (c.judge_stop) {
      ASSERT_EQ(judged_.size(), 1u);
      EXPECT_EQ(judged_[0], R"(circuit_repeat|tool=write_file args={"same":true} | 连续重复调用)");
    } else {
      EXPECT_TRUE(judged_.empty());
    }
  }
}

TEST_F(DispatchVerdicts, ReadonlyProbeNoticeIsObservedNotJudged) {
  observation_recorder::ObservationRecorder observations;
  detector_->tool = "read_file";
  detector_->facts.notice_text = "重复";
  judge(true);
  auto outcome = dispatch({{"c1", "read_file", "{}", {}}});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
  EXPECT_TRUE(judged_.empty());
  EXPECT_GE(detector_->resets, 1);
  const auto seen = observations.seen();
  auto probe = std::find_if(seen.begin(), seen.end(), [](const auto& o) { return o.kind == "loop_probe_notice"; });
  ASSERT_NE(probe, seen.end());
  EXPECT_EQ(probe->code, "readonly_probe_skips_human_arbiter");
  EXPECT_EQ(probe->payload.dump(), R"({"toolName":"read_file","decision":"notice_only","resourceState":"not_inferred"})");
}

TEST_F(DispatchVerdicts, AttendedRepeatAsksTheUser) {
  enum class Answer { approve, deny, time_out, cancel };
  struct Case {
    const char* name;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"approved", Answer::approve}, {"denied", Answer::deny}, {"timed out", Answer::time_out}, {"cancelled", Answer::cancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.cancel = util::CancellationToken{};
    state_.counters.arbiter_consultations = 3;
    detector_->facts.notice_text = "连续重复调用";
    std::vector<agent_runtime::PermissionRequestEvent> asked;
    sink_->on_permission_request = [&, answer = c.answer](const agent_runtime::PermissionRequestEvent& request) {
      asked.push_back(request);
      if (answer == Answer::cancel) state_.cancel.cancel();
      if (answer == Answer::approve || answer == Answer::deny) {
        (void)agent_runtime::resolve_pending_approval(request.request_id, {answer == Answer::approve, false, false},
                                                      agent_run_fakes::remember_nothing);
      }
    };
    DispatchOptions options;
    options.approval_timeouts = ApprovalWaitTimeouts{30ms, 30ms};
    const int before = writer_->executions.load();
    const std::string id = std::string("q") + std::to_string(&c - cases.data());
    auto outcome = dispatch({{id, "write_file", fmt::format(R"({{"id":"{}"}})", id), {}}, {id + "b", "read_file", "{}", {}}},
                            options);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].request_id.size(), 12u);
    EXPECT_EQ(asked[0].tool, "write_file");
    EXPECT_EQ(asked[0].permission_scope, "doom_loop");
    EXPECT_EQ(asked[0].description, R"({"note":"repeated_tool_call"})");
    EXPECT_EQ(asked[0].metadata.value_or(nullptr), (nlohmann::json{{"tool", "write_file"}, {"note", "repeated_tool_call"}}));
    EXPECT_TRUE(state_.budget_tracker.active_since.has_value());
    switch (c.answer) {
      case Answer::approve:
        ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
        EXPECT_EQ(writer_->executions.load() - before, 1);
        break;
      case Answer::deny:
        EXPECT_EQ(std::get<DispatchFailedStop>(outcome).stop.code, "LOOP_REPEAT");
        EXPECT_EQ(result_of(id), std::string(kRepeatConfirmDeniedText));
        EXPECT_EQ(result_of(id + "b"), std::string(kInterruptedToolResult));
        break;
      case Answer::time_out:
        ASSERT_TRUE(std::holds_alternative<DispatchContinue>(outcome));
        EXPECT_TRUE(result_of(id).starts_with("权限确认超时（1 分钟），未执行该工具。")) << result_of(id);
        EXPECT_EQ(result_of(id + "b"), "ok");
        break;
      case Answer::cancel:
        EXPECT_TRUE(std::holds_alternative<DispatchCancelled>(outcome));
        EXPECT_EQ(result_of(id), std::string(kInterruptedToolResult));
        break;
    }
    if (c.answer != Answer::approve) {
      EXPECT_EQ(writer_->executions.load(), before);
    }
  }
}

}  // namespace dispatch_verdicts_test
}  // namespace hadrel::app::agent_run
