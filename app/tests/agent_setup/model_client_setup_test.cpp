#include <hadrel_lib/agent/setup/model_client_setup.hpp>
#include <hadrel_lib/provision/runtime_guidance.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_runtime/fixed_runtime_resolver.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "run_setup_fixture.hpp"

namespace hadrel::app::agent_setup {
namespace {

class ModelClientSetupTest : public run_setup_fixture::RunSetupStore {
 protected:
  void add(std::string id, std::string role, std::string content, std::optional<std::vector<repos::ToolCall>> calls = {},
           std::optional<std::string> call_id = {}, bool error = false) {
    repos::MessageRecord m;
    m.id = std::move(id);
    m.session_id = session_;
    m.role = std::move(role);
    m.content = std::move(content);
    m.tool_calls = std::move(calls);
    m.tool_call_id = std::move(call_id);
    if (m.tool_call_id) m.tool_is_error = error;
    m.created_at = ++clock_;
    ASSERT_TRUE(repos::insert_message_row(conn(), m));
  }
  std::int64_t clock_ = 0;
};

TEST_F(ModelClientSetupTest, PriorWebOutcomesPairCallsWithTheirResults) {
  add("u1", "user", "查一下");
  add("a1", "assistant", "",
      std::vector<repos::ToolCall>{{"c1", "web_search", R"({"query":"x"})", std::nullopt},
                                   {"c2", "web_fetch", R"({"url":"https://e.x"})", std::nullopt},
                                   {"c3", "request_work", R"({"reason":"context"})", std::nullopt},
                                   {"c4", "web_fetch", R"({"url":"https://none"})", std::nullopt}});
  add("t1", "tool", "results", std::nullopt, "c1");
  add("t2", "tool", "fetch failed", std::nullopt, "c2", true);
  add("t3", "tool", "{}", std::nullopt, "c3");
  auto prior = prior_web_outcomes(conn(), session_);
  ASSERT_TRUE(prior);
  ASSERT_EQ(prior->size(), 2u);  // request_work is no evidence; c4 has no result
  EXPECT_EQ((*prior)[0], (PriorWebOutcome{"c1", "web_search", R"({"query":"x"})", "results", false}));
  EXPECT_EQ((*prior)[1], (PriorWebOutcome{"c2", "web_fetch", R"({"url":"https://e.x"})", "fetch failed", true}));

  exec("DROP TABLE messages");
  auto unreadable = prior_web_outcomes(conn(), session_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("读取升级回执失败：")) << unreadable.error();
}

TEST_F(ModelClientSetupTest, ContextEpochIsEmptyUnlessReadable) {
  const auto root = state_.paths.memory_dir;
  EXPECT_EQ(read_context_epoch(root, session_), nlohmann::json::object());
  auto dir = root / "sessions" / session_;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "context-epoch.json") << "not json";
  EXPECT_EQ(read_context_epoch(root, session_), nlohmann::json::object());
  std::ofstream(dir / "context-epoch.json", std::ios::trunc) << R"({"epoch":3})";
  EXPECT_EQ(read_context_epoch(root, session_), (nlohmann::json{{"epoch", 3}}));
  EXPECT_EQ(read_context_epoch(root, "../escape"), nlohmann::json::object());
}

TEST_F(ModelClientSetupTest, OrphanPurgeReportsOnStandardError) {
  // Nothing to purge: no line.
  ::testing::internal::CaptureStderr();
  purge_orphaned_queue_input(path_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A store that cannot be opened: exactly one skip line.
  ::testing::internal::CaptureStderr();
  purge_orphaned_queue_input((state_.paths.data_dir / "missing" / "dir" / "db.sqlite").string());
  const auto text = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(text.starts_with("[message_queue] orphan purge skipped: ")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(RuntimeGuidance, NamesWhatResolves) {
  {
    runtime::ScopedRuntimeResolver scoped({{runtime::RuntimeProgram::python, "/opt/py/bin/python3"}});
    const auto with = provision::shell_and_runtime_guidance_text(std::nullopt);
    EXPECT_NE(with.find("python（/opt/py/bin/python3）"), std::string::npos) << with;
    EXPECT_EQ(with.find("node（"), std::string::npos);
  }
  runtime::ScopedRuntimeResolver none({});
  const auto without = provision::shell_and_runtime_guidance_text(std::nullopt);
  EXPECT_NE(without.find("本机暂无可用的本地运行时"), std::string::npos) << without;
}

}  // namespace
}  // namespace hadrel::app::agent_setup
