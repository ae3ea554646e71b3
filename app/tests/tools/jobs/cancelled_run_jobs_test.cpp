#include <hadrel_lib/agent/setup/terminal_handling.hpp>
#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/shell/run_command_tool.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "../../agent_setup/run_setup_fixture.hpp"

// g++ 12 reports the coroutine frame's class-specific new/delete pair as a
// mismatch where it inlines them; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::jobs {
namespace {

class CancelledRunJobs : public run_setup_fixture::RunSetupStore {
 protected:
  std::string start_job(const std::string& session_id, const std::string& run_id) {
    tools_core::ToolContext context;
    context.session_id = session_id;
    context.run_id = run_id;
    context.work_dir = state_.paths.memory_dir.string();
    context.data_dir = state_.paths.memory_dir.string();
    // A workspace script (R1) may run in the background; each job has its own. The work
    // directory exists before the script is written: a write that fails would leave the
    // job's shell nothing to read, and it would end on its own before it could be stopped.
    const std::string name = "wait-" + run_id + ".sh";
    std::filesystem::create_directories(state_.paths.memory_dir);
    std::ofstream script(state_.paths.memory_dir / name);
    script << "sleep 30\n";
    script.close();
    EXPECT_TRUE(script) << name;
    const auto started =
        shell_tool::execute_run_command({{"command", "sh " + name}, {"runInBackground", true}}, context);
    EXPECT_FALSE(started.is_error) << started.text;
    std::smatch match;
    EXPECT_TRUE(std::regex_search(started.text, match, std::regex("^Started background job ([A-Za-z0-9_-]{10})\\.")));
    return match.size() > 1 ? match[1].str() : std::string();
  }

  static JobState state_of(const std::string& id) {
    auto record = JobRegistry::instance().lookup(id);
    return record ? record->state : JobState::exited;
  }
};

TEST_F(CancelledRunJobs, ACancelledRunEndsItsSessionsJobsAndNoOthers) {
  const std::string own = start_job(session_, "run-cancelled");
  const std::string other = start_job("another-session", "run-other");
  ASSERT_EQ(state_of(own), JobState::running);
  auto p = params("run-cancelled");
  auto services = std::make_shared<agent_setup::TerminalServices>();
  services->wait_checkpoint = [](std::string, std::chrono::milliseconds) -> boost::asio::awaitable<bool> {
    co_return true;
  };
  services->ledger_pause = [](std::chrono::milliseconds) {};
  (void)runtime_->block_on(agent_setup::finish_run(
      p, orchestration::RunWorkerOutcome::cancelled(orchestration::CancelReason::user_requested()), services));
  EXPECT_EQ(state_of(own), JobState::killed);
  EXPECT_EQ(state_of(other), JobState::running);
  JobRegistry::instance().terminate(other, "another-session");
}

}  // namespace
}  // namespace hadrel::app::jobs

#pragma GCC diagnostic pop
