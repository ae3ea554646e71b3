#include <hadrel_lib/commands/runs/run_acceptance.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app::runs {

namespace {

using orchestration::OrchestrationProfile;

class CountingAcceptor final : public RunAcceptor {
 public:
  std::string_view debug_name() const override { return "counting"; }
  db::DbResult<repos::RunAcceptance> accept(db::DbConnection& conn, const repos::InputRunAcceptance& row) override {
    ++calls;
    auto tx = db::DbTransaction::begin(conn);
    auto accepted = repos::accept_input_message_run(conn, row);
    if (accepted) (void)tx->commit();
    return accepted;
  }
  int calls = 0;
};

class RunAcceptance : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    session_ = make_session();
    other_session_ = make_session();
  }
  std::string make_session() {
    auto s = repos::create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    EXPECT_TRUE(s);
    return s ? s->id : "";
  }
  RunAcceptanceRequest request(std::string run_id = "r1") {
    RunAcceptanceRequest r;
    r.connection = &conn();
    r.run_id = std::move(run_id);
    r.session_id = session_;
    r.mode = "execute";
    r.goal_text = "write the report";
    r.message_source = "local";
    r.source_ref = "composer";
    r.capability_snapshot = orchestration::run_features_json(
        orchestration::profile_features(OrchestrationProfile::ledger_shadow));
    r.work_dir = "/w";
    return r;
  }
  std::string store_message(std::string session, std::string role) {
    repos::MessageRecord m;
    m.session_id = std::move(session);
    m.role = std::move(role);
    m.content = "earlier";
    auto stored = repos::append_session_message(conn(), std::move(m));
    EXPECT_TRUE(stored);
    return stored ? stored->id : "";
  }
  std::int64_t count(const std::string& sql) {
    auto row = conn().query_row(sql);
    return row && *row ? (**row).get_i64(0).value_or(-1) : -1;
  }
  std::string session_;
  std::string other_session_;
};

TEST_F(RunAcceptance, DurableAcceptanceWritesMessageRowAndEventTogetherOnce) {
  auto r = request();
  r.durable_acceptance = true;
  r.model = std::pair<std::string, std::string>("openai", "gpt-x");
  auto accepted = accept_run_input(r);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->start_required);
  ASSERT_TRUE(accepted->input_message_id);
  ASSERT_TRUE(accepted->sandbox);
  auto run = repos::get_agent_run(conn(), "r1");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, repos::RunStatus::accepted);
  EXPECT_EQ((*run)->input_message_id, accepted->input_message_id);
  EXPECT_EQ((*run)->model, "gpt-x");
  EXPECT_EQ((*run)->source_ref, "composer");
  EXPECT_EQ(nlohmann::json::parse((*run)->capability_snapshot_json).at("runLedger"), true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE run_id = 'r1' AND event_type = 'run.accepted'"), 1);

  // The same run again: found, not started again, nothing inserted.
  auto durable_again = request();
  durable_again.durable_acceptance = true;
  auto second = accept_run_input(durable_again);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->start_required);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE run_id = 'r1'"), 1);

  auto foreign = request();
  foreign.durable_acceptance = true;
  foreign.session_id = other_session_;
  EXPECT_EQ(accept_run_input(foreign).error(), "invalid parameter: run_id_conflict");
}

TEST_F(RunAcceptance, WithoutDurabilityOnlyTheMessageIsStored) {
  auto accepted = accept_run_input(request("r2"));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->start_required);
  EXPECT_FALSE(accepted->input_message_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE run_id = 'r2' AND role = 'user'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 0);
}

TEST_F(RunAcceptance, ExistingInputMessages) {
  const auto user = store_message(session_, "user");
  const auto assistant = store_message(session_, "assistant");
  const auto foreign = store_message(other_session_, "user");
  for (const auto& id : {assistant, foreign}) {
    auto r = request();
    r.existing_input_message_id = id;
    EXPECT_EQ(accept_run_input(r).error(),
              "invalid parameter: existing input message must be a user message in the target session");
  }
  auto unknown = request();
  unknown.existing_input_message_id = "nope";
  EXPECT_EQ(accept_run_input(unknown).error(), "invalid parameter: existing input message not found: nope");

  auto plain = request();
  plain.existing_input_message_id = user;
  auto named = accept_run_input(plain);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->input_message_id, user);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 0);

  auto durable = request("r3");
  durable.existing_input_message_id = user;
  durable.durable_acceptance = true;
  ASSERT_TRUE(accept_run_input(durable)->start_required);
  for (bool resume : {false, true}) {
    durable.resume_existing_run = resume;
    EXPECT_EQ(accept_run_input(durable)->start_required, resume);
  }
  durable.session_id = other_session_;
  durable.existing_input_message_id = foreign;
  EXPECT_EQ(accept_run_input(durable).error(), "invalid parameter: run_id conflict: r3");
}

TEST_F(RunAcceptance, AcceptorContractAndSandboxFailuresWriteNothing) {
  auto acceptor = std::make_shared<CountingAcceptor>();
  const auto user = store_message(session_, "user");
  for (int variant = 0; variant < 3; ++variant) {
    auto r = request();
    r.acceptor = acceptor;
    r.durable_acceptance = variant != 0;
    if (variant == 1) r.existing_input_message_id = user;
    if (variant == 2) r.resume_existing_run = true;
    EXPECT_EQ(accept_run_input(r).error(), "invalid parameter: invalid_run_acceptance_contract") << variant;
  }
  EXPECT_EQ(acceptor->calls, 0);
  auto own = request();
  own.acceptor = acceptor;
  own.durable_acceptance = true;
  ASSERT_TRUE(accept_run_input(own)->start_required);
  EXPECT_EQ(acceptor->calls, 1);

  // An isolated profile without an isolation back end cannot be resolved.
  auto isolated = request("r9");
  isolated.settings.sandbox_profile = "isolated";
  isolated.durable_acceptance = true;
  const auto refused = accept_run_input(isolated);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("requested_sandbox_unavailable: ")) << refused.error();
  auto unknown = request("r9");
  unknown.settings.sandbox_profile = "fortress";
  EXPECT_TRUE(accept_run_input(unknown).error().starts_with("invalid_sandbox_profile: "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE run_id = 'r9'"), 0);
}

TEST_F(RunAcceptance, ABusyStoreIsRetriedWithGrowingPauses) {
  ASSERT_TRUE(conn().execute("PRAGMA busy_timeout = 0"));
  auto blocker = db::open_db_connection(path_);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->execute("BEGIN IMMEDIATE"));

  std::vector<int> pauses;
  auto r = request("busy");
  r.durable_acceptance = true;
  r.pause = [&](std::chrono::milliseconds p) {
    pauses.push_back(static_cast<int>(p.count()));
    if (pauses.size() == 3) {
      ASSERT_TRUE(blocker->execute("ROLLBACK"));  // the other writer finishes
    }
  };
  auto accepted = accept_run_input(r);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(pauses, (std::vector<int>{3, 5, 7}));

  // A store that stays locked: 32 attempts, 31 pauses of 3..63 ms, then the busy error.
  ASSERT_TRUE(blocker->execute("BEGIN IMMEDIATE"));
  pauses.clear();
  auto stuck = request("stuck");
  stuck.durable_acceptance = true;
  stuck.pause = [&](std::chrono::milliseconds p) { pauses.push_back(static_cast<int>(p.count())); };
  auto failed = accept_run_input(stuck);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("locked"), std::string::npos) << failed.error();
  ASSERT_EQ(pauses.size(), 31u);
  EXPECT_EQ(pauses.front(), 3);
  EXPECT_EQ(pauses.back(), 63);
  ASSERT_TRUE(blocker->execute("ROLLBACK"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE run_id = 'stuck'"), 0);
}

TEST_F(RunAcceptance, ProfileOverridesAndStartFailures) {
  using orchestration::resolve_orchestration_profile;
  EXPECT_EQ(override_orchestration_profile(resolve_orchestration_profile("legacy"), false, true).profile,
            OrchestrationProfile::managed_plan_beta);
  EXPECT_EQ(override_orchestration_profile(resolve_orchestration_profile("legacy"), true, false).profile,
            OrchestrationProfile::ledger_shadow);
  EXPECT_EQ(override_orchestration_profile(resolve_orchestration_profile("dag-canary"), true, true).profile,
            OrchestrationProfile::dag_canary);
  EXPECT_EQ(override_orchestration_profile(resolve_orchestration_profile("ledger-shadow"), true, false).profile,
            OrchestrationProfile::ledger_shadow);

  auto r = request("failing");
  r.durable_acceptance = true;
  ASSERT_TRUE(accept_run_input(r));
  ASSERT_TRUE(record_run_start_failure(conn(), "failing", "provider_prepare_failed", "no provider"));
  auto run = repos::get_agent_run(conn(), "failing");
  EXPECT_EQ((*run)->status, repos::RunStatus::failed);
  EXPECT_EQ((*run)->error_code, "provider_prepare_failed");
  EXPECT_EQ((*run)->error_message, "no provider");
  EXPECT_FALSE(record_run_start_failure(conn(), "missing", "x", "y"));
}

}  // namespace
}  // namespace hadrel::app::runs
