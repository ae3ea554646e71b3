#include <hadrel_agent_core/budget/wait_time_registry.hpp>
#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_lib/agent/run/persist.hpp>
#include <hadrel_lib/agent/run/terminal_ledger.hpp>
#include <hadrel_lib/agent/setup/terminal_handling.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "run_setup_fixture.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace {

using orchestration::CancelReason;
using orchestration::RunTerminalOutcome;
using orchestration::RunWorkerOutcome;

class HookRecorder final : public RunHookSender {
 public:
  void send(const repos::RunHooksSettings&, const RunHookEvent& event) override { seen.push_back(event); }
  std::vector<RunHookEvent> seen;
};

class TerminalHandling : public run_setup_fixture::RunSetupStore {
 protected:
  RunTerminalOutcome finish(const std::shared_ptr<agent_run::RunParams>& p, RunWorkerOutcome outcome) {
    auto services = std::make_shared<TerminalServices>();
    services->hooks = hooks_;
    services->hook_config = repos::RunHooksSettings{};
    services->wait_checkpoint = [](std::string, std::chrono::milliseconds) -> boost::asio::awaitable<bool> {
      co_return true;
    };
    services->ledger_pause = [](std::chrono::milliseconds) {};
    return runtime_->block_on(finish_run(p, std::move(outcome), services));
  }

  void add_message(const std::string& run_id, std::string role, std::string content,
                   std::optional<std::string> source = std::nullopt) {
    repos::MessageRecord m;
    m.session_id = session_;
    m.role = std::move(role);
    m.content = std::move(content);
    m.run_id = run_id;
    m.source = std::move(source);
    m.created_at = util::now_unix_ms();
    ASSERT_TRUE(repos::append_session_message(conn(), std::move(m)));
  }

  std::vector<repos::MessageRecord> messages() { return *repos::list_session_messages(conn(), session_); }

  std::optional<nlohmann::json> handoff(const agent_run::RunParams& p) {
    std::ifstream in(last_run_handoff_path(p));
    if (!in) return std::nullopt;
    return nlohmann::json::parse(in);
  }

  std::shared_ptr<HookRecorder> hooks_ = std::make_shared<HookRecorder>();
};

TEST_F(TerminalHandling, EveryLoopExitMapsToItsOutcomeEventsAndHook) {
  struct Case {
    std::string name;
    LoopExit exit;
    RunTerminalOutcome outcome;
    std::vector<std::string> events;
    std::string hook;
    std::optional<std::string> stored;  // the failure message appended, if any
  };
  const std::vector<Case> cases = {
      {"finished", LoopExit::ordinary(true), RunTerminalOutcome::succeeded({}), {"done"}, "RunSucceeded", std::nullopt},
      {"cancelled", LoopExit::cancelled(), RunTerminalOutcome::cancelled(CancelReason::user_requested()), {"done"},
       "RunCancelled", std::nullopt},
      {"failed text", LoopExit::failed("<hadrel_internal_context source=\"x\">\n</hadrel_internal_context>boom"),
       RunTerminalOutcome::failed("INTERNAL", "<hadrel_internal_context source=\"x\">\n</hadrel_internal_context>boom"),
       {"error", "done"}, "RunFailed", "boom"},
      {"failed error", LoopExit::failed("AUTH_MISSING", "请在桌面登录后再用频道", "auth", "token_missing", false),
       RunTerminalOutcome::failed("AUTH_MISSING", "请在桌面登录后再用频道"), {"error", "done"}, "RunFailed",
       "请在桌面登录后再用频道"},
      {"incomplete", LoopExit::incomplete("half way"), RunTerminalOutcome::needs_reconciliation("INTERNAL", "half way"),
       {"error", "done"}, "RunNeedsReconciliation", "half way"},
      {"incomplete coded", LoopExit::incomplete("left over", "RUN_INCOMPLETE"),
       RunTerminalOutcome::needs_reconciliation("RUN_INCOMPLETE", "left over"), {"error", "done"},
       "RunNeedsReconciliation", "任务尚未结束，可继续未完成工作"},
  };
  int n = 0;
  for (const auto& c : cases) {
    sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
    hooks_->seen.clear();
    const std::string run_id = fmt::format("run-{}", n++);
    auto p = params(run_id);
    EXPECT_EQ(finish(p, worker_outcome_from_exit(c.exit)), c.outcome) << c.name;
    EXPECT_EQ(sink_->types(), c.events) << c.name;
    ASSERT_EQ(hooks_->seen.size(), 1u) << c.name;
    EXPECT_EQ(hooks_->seen[0].name, c.hook) << c.name;
    std::optional<std::string> stored;
    for (const auto& m : messages()) {
      if (m.run_id == run_id && m.role == "assistant") stored = m.content;
    }
    EXPECT_EQ(stored, c.stored) << c.name;
  }
}

TEST_F(TerminalHandling, ErrorAndDonePayloads) {
  auto p = params("run-e");
  finish(p, RunWorkerOutcome::failed("AUTH_MISSING", "请在桌面登录后再用频道", "auth", "token_missing", false));
  auto error = sink_->of_type("error").at(0).json;
  EXPECT_EQ(error, (nlohmann::json{{"type", "error"},
                                   {"runId", "run-e"},
                                   {"code", "AUTH_MISSING"},
                                   {"message", "请在桌面登录后再用频道"},
                                   {"retryable", false},
                                   {"kind", "auth"},
                                   {"detail", "token_missing"}}));
  EXPECT_EQ(messages().back().source, "run_error:AUTH_MISSING");

  sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
  auto ok = params("run-ok");
  add_message("run-ok", "assistant", "final answer");
  finish(ok, RunWorkerOutcome::succeeded({}));
  auto done = sink_->of_type("done").at(0).json;
  EXPECT_EQ(done["content"], "final answer");
  EXPECT_EQ(done["sessionIdle"], true);
  EXPECT_EQ(done["gatesUsed"], "none");
  EXPECT_EQ(done["livingLoop"], "enforce");

  sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
  finish(params("run-c"), RunWorkerOutcome::cancelled(CancelReason::other("   ")));
  EXPECT_EQ(sink_->of_type("done").at(0).json["cancelReason"], "other");
  EXPECT_EQ(hooks_->seen.back().message, "Other(\"   \")");

  sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
  auto waiting = finish(params("run-w"), RunWorkerOutcome::waiting("w1", orchestration::WaitKind::user));
  EXPECT_EQ(waiting, RunTerminalOutcome::failed("invariant_violation",
                                                "normalized legacy run outcome was unexpectedly non-terminal"));
  EXPECT_TRUE(sink_->types().empty());
  EXPECT_EQ(hooks_->seen.back().message, "unexpected waiting outcome: w1 (user)");
}

TEST_F(TerminalHandling, FailureMessageFallbacksAndNoSecondMessage) {
  auto empty = params("run-empty");
  finish(empty, RunWorkerOutcome::failed("X", "  "));
  EXPECT_EQ(messages().back().content, "出了点问题，请稍后再试");

  auto answered = params("run-answered");
  add_message("run-answered", "assistant", "partial answer");
  const auto before = messages().size();
  finish(answered, RunWorkerOutcome::failed("X", "boom"));
  EXPECT_EQ(messages().size(), before);
}

TEST_F(TerminalHandling, WithTheLedgerTheTerminalIsJournaledOnce) {
  auto p = params("run-l", "ledger-shadow");
  ASSERT_TRUE(agent_run::persist_run_started(*p));
  finish(p, RunWorkerOutcome::failed("QUOTA_EXCEEDED", "quota gone", "quota", std::nullopt, false));
  EXPECT_EQ(find_run("run-l")->status, repos::RunStatus::failed);
  const auto errors = sink_->of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors[0].journal_id);
  EXPECT_EQ(sink_->types(), (std::vector<std::string>{"error", "done"}));
  EXPECT_FALSE(sink_->of_type("done")[0].journal_id);
  EXPECT_EQ(event_types("run-l"), (std::vector<std::string>{"run.running", "run.failed"}));
  auto row = conn().query_row("SELECT payload_json FROM run_events WHERE run_id = 'run-l' AND event_type = 'run.failed'");
  const auto payload = nlohmann::json::parse(*(**row).get_string(0));
  EXPECT_EQ(payload["terminalTrigger"], (nlohmann::json{{"code", "QUOTA_EXCEEDED"}, {"safeSummary", "quota gone"}}));
  EXPECT_FALSE(payload.contains("primaryCause"));
  EXPECT_EQ(payload["runId"], "run-l");
  EXPECT_FALSE(payload.contains("type"));

  // A second terminal write changes nothing.
  EXPECT_FALSE(agent_run::persist_run_terminal_ledger(*sink_, *p, RunWorkerOutcome::succeeded({})));
  EXPECT_EQ(event_types("run-l"), (std::vector<std::string>{"run.running", "run.failed"}));

  // A success under the ledger sends only the journaled done.
  sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
  auto ok = params("run-lok", "ledger-shadow");
  ASSERT_TRUE(agent_run::persist_run_started(*ok));
  finish(ok, RunWorkerOutcome::succeeded({}));
  ASSERT_EQ(sink_->types(), std::vector<std::string>{"done"});
  EXPECT_TRUE(sink_->all()[0].journal_id);
  EXPECT_EQ(find_run("run-lok")->status, repos::RunStatus::succeeded);

  // Run ledger on, event journal off: nothing through the ledger.
  auto half = params("run-half", "ledger-shadow");
  half->features.event_journal = false;
  EXPECT_FALSE(agent_run::persist_run_terminal_ledger(*sink_, *half, RunWorkerOutcome::succeeded({})));
}

TEST_F(TerminalHandling, TodosConvergeAndTheHandoffFollowsTheEnding) {
  using repos::TodoItem;
  ASSERT_TRUE(repos::put_session_todos(conn(), session_,
                                       {TodoItem{"t1", "a", "in_progress"}, TodoItem{"t2", "b", "pending"},
                                        TodoItem{"t3", "c", "completed"}}));
  auto gate = params("run-gate");
  finish(gate, RunWorkerOutcome::failed("TASK_GATE_EXHAUSTED", "gates"));
  const auto todos = *repos::get_session_todos(conn(), session_);
  EXPECT_EQ(todos[0].status, "pending");
  ASSERT_EQ(sink_->of_type("todo_update").size(), 1u);
  auto written = handoff(*gate);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["errorCode"], "TASK_GATE_EXHAUSTED");
  EXPECT_EQ((*written)["todoIds"], (nlohmann::json{"t1", "t2"}));
  EXPECT_EQ((*written)["schemaVersion"], 1);

  // A success without written paths removes it; another code writes none.
  finish(params("run-ok"), RunWorkerOutcome::succeeded({}));
  EXPECT_FALSE(handoff(*gate));
  finish(params("run-other"), RunWorkerOutcome::failed("OTHER", "x"));
  EXPECT_FALSE(handoff(*gate));
  // Cancelled for shutdown: no handoff; user-requested: "CANCELLED".
  finish(params("run-shut"), RunWorkerOutcome::cancelled(CancelReason::shutdown()));
  EXPECT_FALSE(handoff(*gate));
  finish(params("run-user"), RunWorkerOutcome::cancelled(CancelReason::user_requested()));
  EXPECT_EQ((*handoff(*gate))["errorCode"], "CANCELLED");
  // A success that wrote files keeps a handoff with those paths.
  auto wrote = params("run-wrote");
  wrote->cells->collections.with([](RunCollections& c) { c.observed_write_paths = {"/tmp/out.docx"}; });
  finish(wrote, RunWorkerOutcome::succeeded({}));
  EXPECT_EQ((*handoff(*gate))["observedWritePaths"], (nlohmann::json{"/tmp/out.docx"}));
  EXPECT_EQ((*handoff(*gate))["errorCode"], "");
}

// The per-run tool exposure registry forgets a run however it ends, and only that run.
TEST_F(TerminalHandling, EveryEndingForgetsTheRunsToolExposure) {
  const std::vector<std::pair<std::string, LoopExit>> endings = {
      {"finished", LoopExit::ordinary(true)},
      {"cancelled", LoopExit::cancelled()},
      {"failed", LoopExit::failed("boom")},
      {"incomplete", LoopExit::incomplete("half way")},
  };
  const std::vector<agent_core::ToolCatalogueEntry> catalogue = {{"think", "thinks", "{}", {}, false, false},
                                                                  {"web_search", "searches", "{}", {}, false, true}};
  const std::vector<std::string> activated = {"web_search"};
  agent_core::store_tool_catalogue("run-bystander", catalogue);
  for (const auto& [name, exit] : endings) {
    const std::string run_id = "run-exposure-" + name;
    agent_core::store_tool_catalogue(run_id, catalogue);
    agent_core::record_tool_activation(run_id, activated, "marker");
    ASSERT_EQ(agent_core::tool_catalogue(run_id), catalogue) << name;
    finish(params(run_id), worker_outcome_from_exit(exit));
    EXPECT_TRUE(agent_core::tool_catalogue(run_id).empty()) << name;
    EXPECT_TRUE(agent_core::activated_tool_names(run_id).empty()) << name;
    EXPECT_TRUE(agent_core::provider_native_markers(run_id).empty()) << name;
  }
  EXPECT_EQ(agent_core::tool_catalogue("run-bystander"), catalogue);
  agent_core::forget_tool_exposure_run("run-bystander");
}

TEST_F(TerminalHandling, GateMessagesGoOnSuccess) {
  add_message("other", "user", "gate note", "gate");
  add_message("other", "user", "real question", "local");
  finish(params("run-g"), RunWorkerOutcome::succeeded({}));
  for (const auto& m : messages()) EXPECT_NE(m.source, "gate");
  EXPECT_EQ(messages().size(), 1u);
}

TEST(TerminalLedgerText, FailureLogLineCutsLongTexts) {
  agent_run::RunParams p;
  p.run_id = "r";
  p.session_id = "s";
  const std::string line = agent_run::run_failure_log_line(p, "C", std::nullopt, true, std::string(500, 'a'), std::nullopt);
  EXPECT_EQ(line, fmt::format("run failed run_id=r session={} code=C kind=- retryable=true message={}… detail=-",
                              util::sha256_hex(std::string_view("s")), std::string(240, 'a')));
}

TEST(TerminalLedgerText, ToolHookLookupPrefersDenyAndUnescapesPaths) {
  std::vector<repos::ToolHookRule> rules;
  repos::ToolHookRule notice;
  notice.event = "pre";
  notice.tool_pattern = "*";
  notice.action = "notice";
  notice.message = "n";
  repos::ToolHookRule deny = notice;
  deny.action = "deny";
  deny.contains = "C:\\\\data\\\\*";
  rules = {notice, deny};
  auto found = agent_run::find_tool_hook(rules, "pre", "write_file", std::string_view("C:\\data\\x.txt"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action, "deny");
  found = agent_run::find_tool_hook(rules, "pre", "write_file", std::string_view("D:\\x.txt"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action, "notice");
  EXPECT_FALSE(agent_run::find_tool_hook(rules, "post", "write_file", std::nullopt));
}

TEST(TerminalLedgerText, SessionStatistics) {
  agent_run::RunParams p;
  p.run_id = "r";
  p.session_id = "stats-session";
  agent_core::add_wait_time(agent_core::WaitKind::user_answer, "stats-session", 300);
  agent_core::add_wait_time(agent_core::WaitKind::approval, "stats-session", 400);
  auto stats = agent_run::build_session_stats(p, {1, 2, 2000, 500, 1000, 500, 1500, true});
  EXPECT_EQ(stats.tool_ms, 0u);
  EXPECT_EQ(stats.cache_hit_percent, 100);
  EXPECT_DOUBLE_EQ(*stats.decode_tok_per_sec, 250.0);
  auto none = agent_run::build_session_stats(p, {1, 1, 0, 900, 0, 5, 0, true});
  EXPECT_EQ(none.tool_ms, 200u);
  EXPECT_FALSE(none.cache_hit_percent);
  EXPECT_FALSE(none.decode_tok_per_sec);
}

class RunEndNotices : public run_setup_fixture::RunSetupStore {};

TEST_F(RunEndNotices, EqualNoticesAreWrittenOnce) {
  repos::ToolHookRule star;
  star.event = "stop";
  star.tool_pattern = "*";
  star.action = "notice";
  star.message = "记得检查";
  repos::ToolHookRule named = star;
  named.tool_pattern = "stop";
  auto p = params("run-n");
  agent_run::emit_run_end_notices(conn(), *p, *sink_, {star, named});
  auto all = *repos::list_session_messages(conn(), session_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].source, "system");
  EXPECT_NE(all[0].content.find("[工具钩子·stop] 记得检查"), std::string::npos);
  EXPECT_EQ(sink_->phases(), std::vector<std::string>{"tool_hook_stop"});
}

}  // namespace
}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
