#include <hadrel_lib/commands/runs/start_run.hpp>
#include <hadrel_lib/commands/runs/task_key_guard.hpp>

#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/subagent_runs.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <mutex>

#include "run_start_fixture.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::runs {
namespace {

using orchestration::RunTerminalOutcome;
using Kind = StartRunOutcome::Kind;
using boost::asio::awaitable;

// Keeps every event as its JSON form.
class RecordingSink final : public agent_runtime::RunEventSink {
 public:
  void emit(agent_runtime::RunEvent event) override {
    auto json = agent_runtime::serialize_run_event(event);
    std::lock_guard lock(mutex_);
    if (json) events_.push_back(std::move(*json));
  }
  void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { emit(std::move(event)); }
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override {
    emit(agent_runtime::clone_run_event(entry.event));
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has_phase(std::string_view phase) {
    for (const auto& e : events()) {
      if (e.value("type", "") == "run_phase" && e.value("phase", "") == phase) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

class FixedModels final : public RunModelResolver {
 public:
  awaitable<std::expected<ModelChoice, std::string>> choose(ModelRequest) override {
    co_return ModelChoice{"openai", "gpt-x", nullptr};
  }
  awaitable<std::expected<ResolvedRunModel, StartFailure>> resolve(ModelRequest, ModelChoice choice) override {
    if (fail) co_return std::unexpected(StartFailure{"尚未配置任何可用的 LLM 提供商", "provider_prepare_failed"});
    co_return ResolvedRunModel{choice.provider_id, choice.model_id, 128000, std::nullopt, nullptr};
  }
  bool fail = false;
};

// A run body that finishes at once, or holds until released or stopped.
class ScriptedBody final : public RunBody {
 public:
  awaitable<RunTerminalOutcome> run(std::shared_ptr<const agent_run::RunParams> params) override {
    {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back(params);
    }
    started.cancel();
    if (hold) {
      using namespace boost::asio::experimental::awaitable_operators;
      auto released = release.cancelled();
      auto stopped = params->cancel.cancelled();
      auto either = std::move(released) || std::move(stopped);
      co_await std::move(either);
      if (params->cancel.is_cancelled()) {
        co_return RunTerminalOutcome::cancelled(orchestration::CancelReason::user_requested());
      }
    }
    co_return RunTerminalOutcome::succeeded({1, 1, 2});
  }
  bool hold = false;
  util::CancellationToken started;  // cancelled once a run began
  util::CancellationToken release;
  std::shared_ptr<const agent_run::RunParams> last_seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_.empty() ? nullptr : seen_.back();
  }

 private:
  std::mutex seen_mutex_;
  std::vector<std::shared_ptr<const agent_run::RunParams>> seen_;
};

class Approvals final : public ApprovalReplyResolver {
 public:
  ApprovalReply resolve_approval_reply(std::string_view, std::string_view) override {
    ++calls;
    return reply;
  }
  ApprovalReply reply;
  int calls = 0;
};

class Gate final : public orchestration::RunSubmissionGate {
 public:
  explicit Gate(Refusal r) : refusal(r) {}
  awaitable<std::expected<std::shared_ptr<const void>, Refusal>> acquire() override { co_return std::unexpected(refusal); }
  Refusal refusal;
};

class StartRun : public run_start_fixture::RunStartStore {
 protected:
  void SetUp() override {
    RunStartStore::SetUp();
    session_ = make_session();
  }
  void set_profile(std::string_view profile) {
    ASSERT_TRUE(repos::put_setting_value(conn(), "system",
                                         fmt::format(R"({{"orchestrationProfile":"{}"}})", profile)));
  }
  StartRunRequest request(std::string run_id, std::string goal = "write the report") {
    StartRunRequest r{.core = core_, .run_manager = *manager_};
    r.run_id = std::move(run_id);
    r.session_id = session_;
    r.goal = std::move(goal);
    r.event_sink = sink_;
    r.services.models = models_;
    r.services.body = body_;
    r.services.approvals = approvals_;
    return r;
  }
  StartRunOutcome start(StartRunRequest r) { return runtime_->block_on(start_run(std::move(r))); }
  std::optional<RunTerminalOutcome> ending(StartRunOutcome& outcome) {
    if (!outcome.completion) return std::nullopt;
    return runtime_->block_on(outcome.completion->wait());
  }

  std::string session_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FixedModels> models_ = std::make_shared<FixedModels>();
  std::shared_ptr<ScriptedBody> body_ = std::make_shared<ScriptedBody>();
  std::shared_ptr<Approvals> approvals_ = std::make_shared<Approvals>();
};

TEST_F(StartRun, EveryProfileWritesTheRowsItsFeaturesAskFor) {
  struct Case {
    std::string profile;
    std::vector<std::string> journal;
    bool queued_phase;
  };
  const std::vector<std::string> managed = {"run.accepted", "run.queued", "run.running", "run.succeeded"};
  const std::vector<Case> cases = {
      {"legacy", {}, false},
      {"ledger-shadow", {"run.accepted", "run.running", "run.succeeded"}, false},
      {"managed-plan-beta", managed, true},
      {"durable-flow-beta", managed, true},
      {"dag-canary", managed, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    set_profile(c.profile);
    sink_ = std::make_shared<RecordingSink>();
    const std::string run_id = fmt::format("run-{}", n++);
    auto started = start(request(run_id, "goal of " + c.profile));
    ASSERT_EQ(started.kind, Kind::started) << c.profile << ": " << started.text;
    EXPECT_EQ(ending(started), RunTerminalOutcome::succeeded({1, 1, 2})) << c.profile;
    EXPECT_EQ(event_types(run_id), c.journal) << c.profile;
    EXPECT_EQ(find_run(run_id).has_value(), !c.journal.empty()) << c.profile;
    EXPECT_EQ(sink_->has_phase("queued"), c.queued_phase) << c.profile;
    EXPECT_TRUE(sink_->has_phase("preparing")) << c.profile;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM messages WHERE run_id = '{}' AND role = 'user'", run_id)), 1)
        << c.profile;
    ASSERT_TRUE(body_->last_seen());
    EXPECT_EQ(body_->last_seen()->profile, orchestration::resolve_orchestration_profile(c.profile).profile);
  }
}

TEST_F(StartRun, RefusalsBeforeAnythingIsWritten) {
  const std::string conversation = make_session("conversation");
  auto r = request("c1");
  r.session_id = conversation;
  EXPECT_EQ(start(std::move(r)).text, "session is in conversation mode");
  EXPECT_EQ(approvals_->calls, 0);

  auto unknown = request("u1");
  unknown.session_id = "no-such-session";
  EXPECT_EQ(start(std::move(unknown)).text, "session not found");

  for (auto refusal : {orchestration::RunSubmissionGate::Refusal::denied,
                       orchestration::RunSubmissionGate::Refusal::unavailable}) {
    orchestration::RunManager gated(orchestration::RunManagerConfig{
        orchestration::RunAdmissionController::create(), "db:" + path_,
        std::make_shared<orchestration::DbRunLifecycleStore>(path_), std::make_shared<Gate>(refusal), 20});
    auto g = request("g1");
    g.run_manager = gated;
    EXPECT_EQ(start(std::move(g)).text, refusal == orchestration::RunSubmissionGate::Refusal::denied
                                             ? "submission_denied"
                                             : "submission_unavailable");
  }
  auto showcase = request("s1");
  showcase.run_hints = repos::RunHints{};
  showcase.run_hints->showcase = repos::ShowcaseRunRequest{};
  EXPECT_EQ(start(std::move(showcase)).text,
            "NOT_AVAILABLE_IN_BUILD: showcase replays is not available in this build");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 0);
}

TEST_F(StartRun, WithoutModelResolutionTheStartFailsAndReleasesWhatItTook) {
  auto r = request("m1");
  r.services.models = nullptr;
  const auto failed = start(std::move(r));
  EXPECT_EQ(failed.kind, Kind::failed);
  EXPECT_EQ(failed.text, "NOT_AVAILABLE_IN_BUILD: model and provider resolution is not available in this build");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(orchestration::is_run_registered("m1"));
  // The session guard and the task key went with the failed start.
  auto exclusive = core::acquire_session_exclusive_guard(*core_, session_, "删除");
  ASSERT_TRUE(exclusive) << exclusive.error();
  core::release_session_exclusive_guard(*exclusive);
  EXPECT_TRUE(register_task_key(session_, "write the report", {}, "other-run"));
}

TEST_F(StartRun, AChatReplyCanAnswerAPendingApprovalInsteadOfStartingARun) {
  approvals_->reply = ApprovalReply{ApprovalReply::Kind::decided, "waiting-run",
                                    ApprovalDecision{true, true, false, true, "run_command", ""}, std::nullopt};
  const std::uint64_t revision = core_->connection->permission_rules_revision();
  auto decided = start(request("a1", "允许"));
  EXPECT_NE(core_->connection->permission_rules_revision(), revision);  // runs read the rules again
  EXPECT_EQ(decided.kind, Kind::already_handled);
  EXPECT_EQ(decided.text, "waiting-run");
  auto action = repos::find_permission_action(conn(), "run_command", "");
  ASSERT_TRUE(action);
  EXPECT_EQ(*action, "allow");
  ASSERT_FALSE(sink_->events().empty());
  EXPECT_EQ(sink_->events().back().value("delta", ""), "\n（已通过对话授权）");

  agent_runtime::PermissionRequestEvent pending;
  pending.request_id = "req-1";
  pending.tool = "run_command";
  pending.description = "删除临时文件";
  approvals_->reply = ApprovalReply{ApprovalReply::Kind::not_a_decision, "waiting-run", std::nullopt, pending};
  auto unclear = start(request("a2", "嗯？"));
  EXPECT_EQ(unclear.kind, Kind::already_handled);
  const auto again = sink_->events().back();
  EXPECT_EQ(again.value("type", ""), "permission_request");
  EXPECT_EQ(again.value("runId", ""), "waiting-run");
  EXPECT_EQ(again.value("description", ""), "删除临时文件（请回复「允许」「可以」或「拒绝」）");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);

  auto scheduled = request("a3", "允许");
  scheduled.context.answers_pending_approval = false;
  approvals_->calls = 0;
  EXPECT_EQ(start(std::move(scheduled)).kind, Kind::started);
  EXPECT_EQ(approvals_->calls, 0);
}

TEST_F(StartRun, ANewRunSupersedesTheSessionsActiveRunUnlessItQueuesBehind) {
  set_profile("managed-plan-beta");
  body_->hold = true;
  auto first = start(request("first", "first goal"));
  ASSERT_EQ(first.kind, Kind::started) << first.text;
  runtime_->block_on(body_->started.cancelled());
  ASSERT_TRUE(repos::insert_subagent_run(conn(), "child", "first", "first", session_, "general", "t", std::nullopt,
                                         "/tmp", std::nullopt, 1));

  auto behind = request("behind", "second goal");
  behind.context.queue_behind = true;
  auto queued = start(std::move(behind));
  ASSERT_EQ(queued.kind, Kind::started) << queued.text;
  EXPECT_EQ(find_run("behind")->status, repos::RunStatus::queued);
  EXPECT_EQ(find_run("first")->status, repos::RunStatus::running);

  body_->hold = false;
  auto replacing = start(request("third", "third goal"));
  ASSERT_EQ(replacing.kind, Kind::started) << replacing.text;
  EXPECT_EQ(ending(first), RunTerminalOutcome::cancelled(orchestration::CancelReason::replaced()));
  EXPECT_EQ(find_run("first")->cancel_reason, "replaced");
  EXPECT_EQ(count("SELECT COUNT(*) FROM subagent_runs WHERE id = 'child' AND status = 'cancelled' AND "
                  "error = 'parent_cancelled'"),
            1);
  EXPECT_EQ(ending(replacing)->kind(), RunTerminalOutcome::Kind::succeeded);
  // The queued run was an active run of the session as well, and was superseded too.
  EXPECT_EQ(ending(queued), RunTerminalOutcome::cancelled(orchestration::CancelReason::replaced()));
}

TEST_F(StartRun, TheSameTaskIsNotStartedTwiceAndAnAcceptedRunIsNotStartedAgain) {
  set_profile("ledger-shadow");
  body_->hold = true;
  auto first = start(request("d1", "Fix the login bug"));
  ASSERT_EQ(first.kind, Kind::started);
  auto twice = start(request("d2", "  fix   the LOGIN bug"));
  EXPECT_EQ(twice.text, "已有相同任务进行中（runId=d1）");
  body_->release.cancel();
  EXPECT_EQ(ending(first)->kind(), RunTerminalOutcome::Kind::succeeded);
  EXPECT_EQ(find_run("d1")->status, repos::RunStatus::succeeded);

  body_->hold = false;
  auto repeat = start(request("d1", "Fix the login bug"));
  EXPECT_EQ(repeat.kind, Kind::already_handled);
  EXPECT_EQ(repeat.text, "d1");
}

TEST_F(StartRun, FailuresAfterAcceptanceAreRecordedOnTheRow) {
  set_profile("ledger-shadow");
  models_->fail = true;
  auto failed = start(request("f1"));
  EXPECT_EQ(failed.kind, Kind::failed);
  EXPECT_EQ(failed.text, "尚未配置任何可用的 LLM 提供商");
  EXPECT_EQ(find_run("f1")->status, repos::RunStatus::failed);
  EXPECT_EQ(find_run("f1")->error_code, "provider_prepare_failed");

  // Without the run loop a started run ends failed, never pretending success.
  models_->fail = false;
  auto r = request("f2", "another goal");
  r.services.body = nullptr;
  auto started = start(std::move(r));
  ASSERT_EQ(started.kind, Kind::started);
  auto outcome = ending(started);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code(), "NOT_AVAILABLE_IN_BUILD");
  EXPECT_EQ(find_run("f2")->status, repos::RunStatus::failed);

  auto moved = request("f3", "third goal");
  moved.context.attachment_workspace = "/somewhere/else";
  EXPECT_EQ(start(std::move(moved)).text, "attachment_workspace_changed");
}

}  // namespace
}  // namespace hadrel::app::runs
#pragma GCC diagnostic pop
