#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_core/agent_backend_guards.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "core_test_store.hpp"

namespace hadrel::core {
namespace agent_backend_guards_test {

class AgentBackendGuardsTest : public core_test_store::CoreStateStore {
 protected:
  void SetUp() override {
    CoreStateStore::SetUp();
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s2', 't', 1, 1)");
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  void add_run(const std::string& run_id, const std::string& session, const std::string& status) {
    exec(
        fmt::format("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
                    "VALUES ('{}', '{}', 'local', '{}', 'work', 1, 1)",
                    run_id, session, status));
  }
  AgentBackendView backend() { return AgentBackendView{state_, dir_ / "root", dir_ / "default-work", secrets_}; }
  std::optional<std::string> stored_language() {
    auto text = repos::get_setting_value(conn(), "preferences");
    if (!text || !*text) return std::nullopt;
    return nlohmann::json::parse(**text).value("language", "");
  }

  repos::UnavailableSecretStore secrets_;
};

TEST_F(AgentBackendGuardsTest, FinishedRunsLeaveTheSessionFree) {
  for (const char* status : {"succeeded", "failed", "cancelled", "timed_out", "lost", "needs_reconciliation"})
    add_run(fmt::format("done-{}", status), "s1", status);
  auto busy = session_has_active_run(state_, {}, "s1");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
}

TEST_F(AgentBackendGuardsTest, EveryActiveStatusMakesTheSessionBusy) {
  int n = 0;
  for (const char* status : {"accepted", "queued", "running", "waiting_approval", "waiting_user", "waiting_external",
                             "verifying", "cancel_requested"}) {
    const std::string run = fmt::format("r{}", n++);
    add_run(run, "s1", status);
    auto busy = session_has_active_run(state_, {}, "s1");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(*busy) << status;
    exec("UPDATE agent_runs SET status = 'succeeded' WHERE run_id = '" + run + "'");
  }
}

TEST_F(AgentBackendGuardsTest, LiveRunIdsCountOnlyForTheirOwnSession) {
  add_run("live", "s1", "succeeded");  // stored as finished, still live in the backend
  auto own = session_has_active_run(state_, {"other", "live"}, "s1");
  ASSERT_TRUE(own);
  EXPECT_TRUE(*own);
  auto other = session_has_active_run(state_, {"live"}, "s2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(AgentBackendGuardsTest, DatabaseErrorBecomesInternalErrorWithoutData) {
  exec("DROP TABLE run_events");
  exec("DROP TABLE agent_runs");
  auto busy = session_has_active_run(state_, {"x"}, "s1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, -32603);
  EXPECT_NE(busy.error().message.find("agent_runs"), std::string::npos) << busy.error().message;
  EXPECT_FALSE(busy.error().data);
}

TEST(AgentBackendRpcErrors, ActiveRunAndSessionOperationErrors) {
  const auto deletion = active_run_rpc_error(kDeleteActionWord);
  EXPECT_EQ(deletion.code, -32603);
  EXPECT_EQ(deletion.message, "会话仍有进行中的任务，无法删除（session-has-active-run）");
  ASSERT_TRUE(deletion.data);
  EXPECT_EQ(deletion.data->dump(), R"({"code":"session-has-active-run"})");
  EXPECT_EQ(active_run_rpc_error(kChangeWorkDirActionWord).message,
            "会话仍有进行中的任务，无法修改工作目录（session-has-active-run）");

  const auto mentioned = session_op_rpc_error("store refused: session-has-active-run!");
  EXPECT_EQ(mentioned.message, "store refused: session-has-active-run!");
  EXPECT_EQ(mentioned.data, deletion.data);
  const auto plain = session_op_rpc_error("query returned no rows");
  EXPECT_EQ(plain, (BackendRpcError{-32603, "query returned no rows", std::nullopt}));
}

TEST_F(AgentBackendGuardsTest, LanguageIsNormalisedAndStored) {
  ASSERT_TRUE(persist_ui_language(backend(), "xx-YY"));
  EXPECT_FALSE(stored_language());  // nothing written
  ASSERT_TRUE(persist_ui_language(backend(), "ja_JP"));
  EXPECT_EQ(stored_language(), "ja");
}

TEST_F(AgentBackendGuardsTest, WorkDirFallsBackToTheDefault) {
  auto resolved = resolve_backend_work_dir(backend());
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->first, dir_ / "default-work");
  EXPECT_EQ(resolved->second, dir_ / "root");

  ASSERT_TRUE(repos::put_setting_value(conn(), "workDir", "   "));
  EXPECT_EQ(resolve_backend_work_dir(backend())->first, dir_ / "default-work");
  ASSERT_TRUE(repos::put_setting_value(conn(), "workDir", " /projects/x "));
  EXPECT_EQ(resolve_backend_work_dir(backend())->first, std::filesystem::path("/projects/x"));
}

}  // namespace agent_backend_guards_test
}  // namespace hadrel::core
