#include <hadrel_lib/agent/run/follow_up_guidance.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_lib/agent/delivery/run_delivery_state.hpp>
#include <hadrel_lib/agent/loop/planning_settlement.hpp>
#include <hadrel_lib/agent/run/attachment_read_tracking.hpp>
#include <hadrel_lib/agent/run/failure_ledger.hpp>
#include <hadrel_lib/agent/run/failure_ledger_follow_up.hpp>
#include <hadrel_lib/agent/run/finish_sequence.hpp>
#include <hadrel_lib/agent/run/planning_reconnaissance.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_lib/agent/run/skill_follow_ups.hpp>
#include <hadrel_lib/agent/run/tool_result_follow_ups.hpp>

#include "dispatch_fixture.hpp"

namespace hadrel::app::agent_run {
namespace follow_up_guidance_test {

using agent_run_fakes::FakeTool;
using nlohmann::json;

boost::asio::awaitable<tools_core::ToolOutput> fail_with(std::string text) {
  co_return tools_core::tool_output_error(std::move(text));
}

class FollowUpGuidance : public agent_run_fakes::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    state_.failure_ledger = std::make_shared<FailureLedger>();
    for (const char* name : {"apply_edit", "use_skill", "doc_read", "web_search", "think", "run_command", "update_todos"}) {
      extra_.push_back(FakeTool::make(name));
    }
    std::vector<std::shared_ptr<FakeTool>> table{reader_, writer_, finisher_};
    table.insert(table.end(), extra_.begin(), extra_.end());
    tools(table);
  }
  std::shared_ptr<FakeTool> tool(std::string_view name) {
    for (const auto& t : extra_) {
      if (t->name == name) return t;
    }
    return nullptr;
  }
  void dispatch_ok(std::vector<llm::LlmToolCall> calls) {
    ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch(std::move(calls))));
  }
  bool has_note_starting(std::string_view prefix) const {
    return std::any_of(state_.system_notes.begin(), state_.system_notes.end(),
                       [prefix](const std::string& note) { return note.starts_with(prefix); });
  }
  std::size_t notes_starting(std::string_view prefix) const {
    return std::count_if(state_.system_notes.begin(), state_.system_notes.end(),
                         [prefix](const std::string& note) { return note.starts_with(prefix); });
  }
  std::vector<std::shared_ptr<FakeTool>> extra_;
};

TEST(OfficeTests, PathsCommandsAndSkillNames) {
  EXPECT_EQ(office_skill_for_path("out/Report.DOCX"), "office-docx");
  EXPECT_EQ(office_skill_for_path("deck.pptx"), "office-pptx");
  EXPECT_EQ(office_skill_for_path("a.pdf"), "office-pdf");
  EXPECT_EQ(office_skill_for_path(".xlsx"), std::nullopt);
  EXPECT_EQ(office_skill_for_path("notes.md"), std::nullopt);
  EXPECT_EQ(office_skill_of_command("python3 skills/office-pptx/create_pptx.py --out a.pptx"), "office-pptx");
  EXPECT_EQ(office_skill_of_command("python3 build.py a.pptx"), std::nullopt);
  EXPECT_EQ(office_file_in_value("pandoc \"in put.md\" -o out/plan.docx"),
            (std::pair<std::string, std::string>{"office-docx", "out/plan.docx"}));
  EXPECT_EQ(skill_base_name("office-docx-2:1"), "office-docx");
  EXPECT_EQ(skill_base_name("pdf"), "pdf");
  EXPECT_TRUE(skill_list_contains("office-pdf", {"pdf"}));
  EXPECT_FALSE(skill_list_contains("office-docx", {"pdf"}));
  EXPECT_TRUE(wants_speed_or_document("写一份报告 /draft"));
  EXPECT_TRUE(wants_speed_or_document("make me plan.docx"));
  EXPECT_FALSE(wants_speed_or_document("what is 2+2"));
}

TEST(FailureLedgerTexts, ExitCodesAndReminders) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> code;
  };
  for (const Case& c : {Case{"out\n[exit code: 2]\n[exit code: 3]", 2}, Case{"[exit code: -1]", -1},
                        Case{"[exit code: ?]", std::nullopt}, Case{"[exit code: PENDING]", std::nullopt},
                        Case{"[exit code: 4294967296]", std::nullopt}, Case{"no marker", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command_exit_code(c.text), c.code);
  }
  const std::string prefix = "[失败提醒] 相同命令参数此前执行失败（本次 exit ";
  EXPECT_TRUE(failure_reminder(FailureKind::command, 2).starts_with(prefix + "2）"));
  EXPECT_TRUE(failure_reminder(FailureKind::command, -9).starts_with(prefix + "?）"));
  EXPECT_TRUE(failure_reminder(FailureKind::command).starts_with(prefix + "非0）"));

  FailureLedger ledger;
  EXPECT_FALSE(ledger.add("s", "k"));
  EXPECT_TRUE(ledger.add("s", "k"));
  ledger.remove("s", "k");
  EXPECT_FALSE(ledger.contains("s", "k"));
  EXPECT_EQ(command_failure_key("ls   -la\n", "/w"), command_failure_key(" ls -la", "/w"));
}

TEST_F(FollowUpGuidance, SecondFailedReadOfAMissingPathGetsTheReminder) {
  reader_->on_execute = [](json, const tools_core::ToolContext&) { return fail_with("读取失败，文件不存在：a.md"); };
  dispatch_ok({{"r1", "read_file", R"({"path":"a.md"})", {}}});
  EXPECT_EQ(result_of("r1"), "读取失败，文件不存在：a.md");
  dispatch_ok({{"r2", "read_file", R"({"path":"a.md"})", {}}});
  EXPECT_EQ(result_of("r2"), "读取失败，文件不存在：a.md\n\n" + failure_reminder(FailureKind::path_not_found));

  // Writing the file clears the key: the next failed read is a first failure again.
  dispatch_ok({{"w1", "write_file", R"({"path":"a.md"})", {}}});
  dispatch_ok({{"r3", "read_file", R"({"path":"a.md"})", {}}});
  EXPECT_EQ(result_of("r3"), "读取失败，文件不存在：a.md");
}

TEST_F(FollowUpGuidance, RepeatedStructuredFailureIsRemindedInTheNotes) {
  const std::string receipt = R"({"code":"QUOTA","retryable":false,"retryCondition":"quota resets"})";
  tool("web_search")->on_execute = [receipt](json, const tools_core::ToolContext&) { return fail_with(receipt); };
  dispatch_ok({{"s1", "web_search", R"({"q":"x"})", {}}});
  EXPECT_FALSE(has_note_starting("[失败提醒]"));
  dispatch_ok({{"s2", "web_search", R"({ "q" : "x" })", {}}});
  EXPECT_EQ(result_of("s2"), receipt);
  EXPECT_EQ(state_.system_notes.back(), failure_reminder(FailureKind::structured));
}

TEST_F(FollowUpGuidance, FailingCommandIsRemindedWithItsExitCode) {
  auto command = tool("run_command");
  command->output_text = "boom\n[exit code: 3]";
  // Each call differs in a member the key ignores, so the write repeat guard lets them all run.
  dispatch_ok({{"c1", "run_command", R"({"command":"make  test","n":1})", {}}});
  dispatch_ok({{"c2", "run_command", R"({"command":"make test","n":2})", {}}});
  EXPECT_EQ(result_of("c2"), "boom\n[exit code: 3]\n\n" + failure_reminder(FailureKind::command, 3));
  command->output_text = "fine\n[exit code: 0]";
  dispatch_ok({{"c3", "run_command", R"({"command":"make test","n":3})", {}}});
  command->output_text = "boom\n[exit code: 3]";
  dispatch_ok({{"c4", "run_command", R"({"command":"make test","n":4})", {}}});
  EXPECT_EQ(result_of("c4"), "boom\n[exit code: 3]");
}

TEST_F(FollowUpGuidance, DeliveryNotesShareTheirOneShotFlags) {
  struct Case {
    const char* name;
    std::vector<llm::LlmToolCall> calls;
    std::string task;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"a write is an execution task", {{"a", "write_file", R"({"path":"x.md"})", {}}}, "",
       {std::string(kDeliveryGuidanceNote), std::string(kActionContinuityNote)}},
      {"an office skill, then a write",
       {{"b", "use_skill", R"({"name":"office-pptx-2"})", {}}, {"c", "write_file", R"({"path":"y.md"})", {}}}, "",
       {std::string(kOfficeDeliveryNote), std::string(kDocumentNote)}},
      {"a goal asking for a document", {{"d", "read_file", R"({"path":"x"})", {}}}, "请做 plan.docx",
       {std::string(kDocumentNote)}},
      {"bookkeeping gives nothing", {{"e", "think", "{}", {}}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.follow_ups = FollowUpFacts{};
    state_.counters = DispatchCounters{};
    state_.system_notes.clear();
    state_.run.task_text = c.task;
    dispatch_ok(c.calls);
    EXPECT_EQ(state_.system_notes, c.notes);
  }
  // Produced office files under outputs/ get their note once.
  state_.system_notes.clear();
  state_.delivery = std::make_shared<agent_delivery::RunDeliveryState>();
  state_.delivery->candidate_paths.add("C:\\Work\\OUTPUTS\\deck.pptx");
  dispatch_ok({{"f", "think", "{}", {}}, {"g", "think", R"({"n":1})", {}}});
  EXPECT_EQ(state_.system_notes, std::vector<std::string>{std::string(kOutputsOfficeNote)});
}

TEST_F(FollowUpGuidance, SearchBudgetNoteComesOnceWhenTheSearchesReachTheGoal) {
  state_.follow_ups.requested_searches = 3;
  tool("web_search")->on_execute = [this](json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
    ++state_.counters.searches;
    co_return tools_core::tool_output_text("hits");
  };
  for (int i = 1; i <= 2; ++i) dispatch_ok({{"q" + std::to_string(i), "web_search", fmt::format(R"({{"q":{}}})", i), {}}});
  EXPECT_FALSE(has_note_starting("[调研]"));
  dispatch_ok({{"q3", "web_search", R"({"q":3})", {}}});
  dispatch_ok({{"q4", "web_search", R"({"q":4})", {}}});
  EXPECT_EQ(notes_starting("[调研]"), 1u);
  EXPECT_TRUE(has_note_starting("[调研] 已尝试搜索 3 次（用户要求约 3 次）。"));
}

TEST_F(FollowUpGuidance, OneSkillReminderPerRun) {
  dispatch_ok({{"d1", "doc_read", R"({"path":"in/report.docx"})", {}}});
  EXPECT_EQ(notes_starting("[技能]"), 1u);
  EXPECT_TRUE(has_note_starting(skill_reminder_note("office-docx", "in/report.docx", false, "doc_read")));
  dispatch_ok({{"d2", "doc_read", R"({"path":"in/deck.pptx"})", {}}, {"d3", "write_file", R"({"path":"o.xlsx"})", {}}});
  EXPECT_EQ(notes_starting("[技能]"), 1u);
}

TEST_F(FollowUpGuidance, SkillReminderSkipsLoadedSkillsAndReadsUserPaths) {
  state_.ports.installed_skill_ids = [] { return std::vector<std::string>{"office-xlsx"}; };
  dispatch_ok({{"u1", "use_skill", R"({"name":"office-docx"})", {}}, {"u2", "doc_read", R"({"path":"a.docx"})", {}}});
  EXPECT_FALSE(has_note_starting("[技能]"));
  state_.follow_ups.user_paths = {"/up/a.docx", "/up/b.xlsx"};
  dispatch_ok({{"u3", "think", "{}", {}}});
  EXPECT_EQ(state_.system_notes.back(), skill_reminder_note("office-xlsx", "/up/b.xlsx", true, "user_path"));
  EXPECT_NE(state_.system_notes.back().find(R"(use_skill({"name":"office-xlsx"}))"), std::string::npos);
}

TEST_F(FollowUpGuidance, TouchingAnInstalledSkillRegistersItOnce) {
  state_.base_context.sandbox = std::make_shared<agent_core::SandboxPathPolicy>();
  std::vector<std::string> asked;
  state_.ports.use_skill_at_path = [&asked](std::string_view path) -> std::optional<UsedSkill> {
    asked.emplace_back(path);
    if (!path.starts_with("/skills/charts/")) return std::nullopt;
    return UsedSkill{"charts", "/skills/charts", "[skill charts] read SKILL.md"};
  };
  dispatch_ok({{"k1", "read_file", R"({"path":"/skills/charts/SKILL.md"})", {}},
               {"k2", "read_file", R"({"path":"/skills/charts/ref.md"})", {}}});
  EXPECT_EQ(notes_starting("[skill charts]"), 1u);
  EXPECT_EQ(state_.base_context.sandbox->user_path_grants.snapshot(), std::vector<std::string>{"/skills/charts"});
}

TEST_F(FollowUpGuidance, AttachmentNoteComesOnceAndNeverAfterARead) {
  const std::string attachment = (dir_ / "in" / "brief.pdf").string();
  state_.follow_ups.attachment_paths = {attachment, attachment};
  dispatch_ok({{"w1", "write_file", R"({"path":"outputs/a.md"})", {}}, {"w2", "write_file", R"({"path":"outputs/b.md"})", {}}});
  EXPECT_EQ(notes_starting("【附件先读】"), 1u);
  EXPECT_TRUE(has_note_starting(std::string(kAttachmentFirstNote) + "\n- " + attachment));
  EXPECT_FALSE(has_note_starting(std::string(kAttachmentFirstNote) + "\n- " + attachment + "\n"));

  state_.follow_ups = FollowUpFacts{};
  state_.follow_ups.attachment_paths = {attachment};
  state_.system_notes.clear();
  dispatch_ok({{"r1", "read_file", fmt::format(R"({{"path":"{}/in/../in/brief.pdf"}})", dir_.string()), {}},
               {"w3", "write_file", R"({"path":"outputs/c.md"})", {}}});
  EXPECT_TRUE(state_.follow_ups.attachment_read);
  EXPECT_FALSE(has_note_starting("【附件先读】"));
}

TEST_F(FollowUpGuidance, SpeedGestureAndLeanQualityOnUseSkill) {
  state_.follow_ups.speed_gesture = true;
  state_.follow_ups.lean_quality = true;
  state_.ports.skill_supports_speed = [](std::string_view skill) { return skill == "office-pptx"; };
  tool("use_skill")->output_text = "SKILL BODY";
  dispatch_ok({{"s1", "use_skill", R"({"name":"office-pptx"})", {}}, {"s2", "use_skill", R"({"name":"notes"})", {}}});
  EXPECT_TRUE(result_of("s1").ends_with("。\n\nSKILL BODY"));
  EXPECT_EQ(result_of("s2"), "SKILL BODY");
  EXPECT_EQ(notes_starting("[质检"), 1u);
  EXPECT_TRUE(has_note_starting(kLeanQualityPptxText));
}

struct ReplayingDetector final : RepeatDetector {
  RepeatFacts record(std::string_view, std::string_view) override { return {}; }
  std::optional<std::string> replay(std::string_view tool_name, std::string_view) const override {
    if (tool_name == "write_file") return "replayed";
    return std::nullopt;
  }
  void reset() override {}
};

TEST_F(FollowUpGuidance, AReplayedResultAnswersASequentialCallWithoutRunningIt) {
  state_.turn_facts.detector = std::make_shared<ReplayingDetector>();
  dispatch_ok({{"w", "write_file", R"({"path":"a"})", {}}, {"r", "read_file", R"({"path":"a"})", {}}});
  EXPECT_EQ(result_of("w"), "replayed");
  EXPECT_EQ(writer_->executions, 0);
  EXPECT_EQ(reader_->executions, 1);
}

TEST_F(FollowUpGuidance, AfterHookNoticesBecomeNotesUnlessBlank) {
  repos::ToolHookRule rule;
  rule.event = "after";
  rule.tool_pattern = "write_file";
  rule.action = "notice";
  rule.message = "  ";
  state_.tool_hooks = {rule};
  dispatch_ok({{"h1", "write_file", R"({"path":"a"})", {}}});
  EXPECT_FALSE(has_note_starting("[工具钩子]"));
  state_.tool_hooks.front().message = "checked";
  dispatch_ok({{"h2", "write_file", R"({"path":"b"})", {}}});
  EXPECT_TRUE(has_note_starting("[工具钩子] checked"));
}

TEST_F(FollowUpGuidance, UpdateTodosSavesTheSessionSnapshot) {
  state_.ports.current_todos = [] {
    return std::optional<json>(json::array({{{"id", "1"}, {"text", "draft"}, {"status", "pending"}}}));
  };
  dispatch_ok({{"t1", "update_todos", "{}", {}}});
  EXPECT_EQ(text("SELECT todos_json FROM session_todos WHERE session_id = 's1'"),
            R"([{"id":"1","text":"draft","status":"pending"}])");
}

class PlanningReconnaissance : public FollowUpGuidance {
 protected:
  void SetUp() override {
    FollowUpGuidance::SetUp();
    record_ = std::make_shared<agent_loop::SharedPlanningRecord>();
    state_.ports.record_reconnaissance = reconnaissance_port(record_, true);
  }
  std::int64_t journal_rows() { return count("SELECT COUNT(*) FROM run_events WHERE event_type = 'planning.reconnaissance'"); }
  std::shared_ptr<agent_loop::SharedPlanningRecord> record_;
};

TEST_F(PlanningReconnaissance, FirstExploringCallMovesTheRunOutsidePlanMode) {
  dispatch_ok({{"p1", "think", "{}", {}}, {"p2", "read_file", R"({"path":"a"})", {}}, {"p3", "read_file", R"({"path":"b"})", {}}});
  EXPECT_EQ(record_->clone().state, types::PlanningState::reconnaissance);
  EXPECT_EQ(journal_rows(), 1);
  EXPECT_EQ(text("SELECT payload_json FROM run_events WHERE event_type = 'planning.reconnaissance'"),
            R"({"evidence":"inspect:read_file","state":"reconnaissance"})");
  auto phases = sink_->of<agent_runtime::RunPhaseEvent>();
  EXPECT_EQ(std::count_if(phases.begin(), phases.end(), [](const auto& p) { return p.phase == "reconnaissance"; }), 1);
}

TEST_F(PlanningReconnaissance, PlanModeAndUnconfirmedRowsKeepTheState) {
  state_.run.run_mode = "plan";
  dispatch_ok({{"p1", "read_file", R"({"path":"a"})", {}}});
  EXPECT_EQ(record_->clone().state, types::PlanningState::assessing);

  // A run row of another session cannot be confirmed as this run's.
  state_.run.run_mode = "agent";
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s2', 't', 1, 1)");
  exec("UPDATE agent_runs SET session_id = 's2' WHERE run_id = 'r1'");
  dispatch_ok({{"p2", "read_file", R"({"path":"b"})", {}}});
  EXPECT_EQ(record_->clone().state, types::PlanningState::assessing);
  EXPECT_EQ(journal_rows(), 0);
  EXPECT_TRUE(has_note_starting("[自动规划] 无法确认侦察状态的运行账本，保持评估状态："));
}

TEST(ReconnaissanceCalls, PlanningToolsAndJobInputDoNotCount) {
  struct Case {
    const char* tool;
    const char* arguments;
    bool counts;
  };
  for (const Case& c : {Case{"read_file", "{}", true}, Case{"update_plan", "{}", false}, Case{"think", "{}", false},
                        Case{"job_output", R"({"id":"j"})", true}, Case{"job_output", R"({"data":"y\n"})", false},
                        Case{"job_output", R"({"data":""})", true}, Case{"job_output", "{", false}}) {
    SCOPED_TRACE(std::string(c.tool) + c.arguments);
    EXPECT_EQ(counts_as_reconnaissance(c.tool, c.arguments), c.counts);
  }
}

TEST_F(FollowUpGuidance, FinishAloneIsConfirmedAndAFailedDeliveryEndsTheDispatch) {
  auto outcome = dispatch({{"f1", "finish", R"({"summary":"done"})", {}}});
  ASSERT_TRUE(std::get<DispatchContinue>(outcome).finish_requested);
  EXPECT_EQ(sink_->of<agent_runtime::RunPhaseEvent>().back().phase, "confirming");

  state_.ports.finish_delivery = []() -> boost::asio::awaitable<std::expected<std::size_t, std::string>> {
    co_return std::unexpected(std::string("无法安全登记交付候选：x"));
  };
  outcome = dispatch({{"f2", "finish", R"({"summary":"again"})", {}}, {"f3", "read_file", "{}", {}}});
  const auto& failed = std::get<DispatchFailedCoded>(outcome);
  EXPECT_EQ(failed.code, "DELIVERY_UNVERIFIED");
  EXPECT_EQ(failed.message, "无法安全登记交付候选：x");
  EXPECT_EQ(result_of("f2"), "ok");
  EXPECT_EQ(result_of("f3"), kInterruptedToolResult);
}

TEST(StageWatchdogTest, WarnsEachSliceUntilCompleted) {
  std::mutex mutex;
  std::condition_variable warned;
  int warnings = 0;
  {
    StageWatchdog watchdog("r1", "finish_finalize", std::chrono::milliseconds(1), [&](std::uint64_t) {
      std::lock_guard lock(mutex);
      ++warnings;
      warned.notify_all();
    });
    std::unique_lock lock(mutex);
    warned.wait(lock, [&] { return warnings >= 2; });
  }
  const int at_end = warnings;
  EXPECT_GE(at_end, 2);
  StageWatchdog finished("r1", "finish_finalize", std::chrono::hours(1), [&](std::uint64_t) { ++warnings; });
  finished.complete();
  EXPECT_EQ(warnings, at_end);
}

}  // namespace follow_up_guidance_test
}  // namespace hadrel::app::agent_run
