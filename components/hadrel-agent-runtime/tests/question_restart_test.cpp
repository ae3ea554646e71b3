// A question outlives the process that asked it: the asking process is killed
// with SIGKILL while the question waits, and a new process opening the same
// data directory still finds it pending and can answer it.
#include <csignal>

#include <gtest/gtest.h>

#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_repos/run_waits_repo.hpp>

#include "child_process.hpp"
#include "question_store.hpp"

namespace hadrel::agent_runtime {
namespace question_restart_test {

namespace qs = question_store;

TEST(QuestionRestart, AQuestionAskedByAKilledProcessIsStillPendingAndAnswerable) {
  tolvane::testing::TempDir dir;
  const std::string path = dir.path() + "/hadrel.sqlite";
  std::string wait_id;
  {
    tolvane::testing::ChildOptions options;
    options.program = QUESTION_WAIT_CHILD;
    options.args = {path};
    tolvane::testing::ChildProcess child(options);
    auto line = child.read_line();
    ASSERT_TRUE(line && line->starts_with("waiting ")) << (line ? *line : "no line") << child.stderr_text();
    wait_id = line->substr(8);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    auto status = child.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }

  auto conn = db::open_db_connection(path);
  ASSERT_TRUE(conn) << conn.error().text();
  auto wait = repos::get_run_wait(*conn, wait_id);
  ASSERT_TRUE(wait && *wait);
  EXPECT_EQ((*wait)->status, repos::RunWaitStatus::pending);
  EXPECT_EQ((*wait)->resume_key, qs::kRequest);
  auto run = repos::get_agent_run(*conn, qs::kRun);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, repos::RunStatus::waiting_user);
  ASSERT_TRUE(validate_question_continuation(*conn, **wait));

  // Nothing of the old process's registries survives: an answer needs the
  // question asked live again in this process.
  EXPECT_FALSE(submit_question_answer(qs::kRequest, "blue"));
  auto handle = register_pending_question(qs::kRequest, qs::kSession);
  bind_question(qs::kRequest, QuestionBinding{path, wait_id, qs::kSession});
  EXPECT_TRUE(submit_question_answer(qs::kRequest, "blue"));
  EXPECT_EQ(handle.receiver.try_take(), "blue");

  auto answered = repos::get_run_wait(*conn, wait_id);
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->status, repos::RunWaitStatus::resolved);
  EXPECT_EQ((*answered)->response_json, R"({"answer":"blue"})");
}

}  // namespace question_restart_test
}  // namespace hadrel::agent_runtime
