#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/jobs/process_group_kill.hpp>
#include <hadrel_util/log.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hadrel::app::jobs {
namespace {

// Keeps the warnings of one test.
class WarningLog {
 public:
  WarningLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    util::set_log_sinks({sink_}, spdlog::level::trace);
  }
  ~WarningLog() { util::set_log_sinks({}, spdlog::level::off); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has(const std::string& text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

JobRecord job(std::string id, std::string session, std::uint32_t pid, JobState state = JobState::running) {
  JobRecord r;
  r.job_id = std::move(id);
  r.run_id = "run-1";
  r.session_id = std::move(session);
  r.pid = pid;
  r.state = state;
  r.signals = std::make_shared<JobSignals>();
  return r;
}

class SessionJobTermination : public ::testing::Test {
 protected:
  std::vector<std::int32_t> killed_;
  JobRegistry registry_{[this](std::int32_t pid) { killed_.push_back(pid); }};
};

TEST_F(SessionJobTermination, KillsEveryRunningJobOfTheSessionAndLeavesTheRest) {
  const auto dir = std::filesystem::temp_directory_path() / ("jobterm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto a = job("a", "s1", 4101);
  a.pid_path = (dir / "a.pid").string();
  std::ofstream(a.pid_path) << "4101";
  ASSERT_TRUE(registry_.insert(a));
  ASSERT_TRUE(registry_.insert(job("b", "s1", 4102)));
  ASSERT_TRUE(registry_.insert(job("c", "s1", 4103, JobState::exited)));
  ASSERT_TRUE(registry_.insert(job("d", "s2", 4104)));

  registry_.terminate_session("s1");

  EXPECT_EQ(killed_, (std::vector<std::int32_t>{4101, 4102}));
  EXPECT_FALSE(std::filesystem::exists(a.pid_path));
  for (const char* id : {"a", "b"}) {
    auto r = registry_.lookup(id);
    EXPECT_EQ(r->state, JobState::killed) << id;
    EXPECT_TRUE(r->signals->kill_requested->load()) << id;
    EXPECT_EQ(r->signals->settled_count, 1u) << id;
  }
  EXPECT_EQ(registry_.lookup("c")->state, JobState::exited);
  EXPECT_FALSE(registry_.lookup("c")->signals->kill_requested->load());
  EXPECT_EQ(registry_.lookup("d")->state, JobState::running);
  std::filesystem::remove_all(dir);
}

TEST_F(SessionJobTermination, RefusesPidsBelowTwoButStillNotifiesTheJob) {
  WarningLog log;
  ASSERT_TRUE(registry_.insert(job("p1", "s1", 1)));
  registry_.terminate_session("s1");
  EXPECT_TRUE(killed_.empty());
  EXPECT_TRUE(log.has("refused job terminate pid=1"));
  EXPECT_TRUE(registry_.lookup("p1")->signals->kill_requested->load());
}

TEST_F(SessionJobTermination, SessionWithoutJobsDoesNothing) {
  WarningLog log;
  ASSERT_TRUE(registry_.insert(job("x", "other", 4200)));
  registry_.terminate_session("s1");
  EXPECT_TRUE(killed_.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionJobTermination, PoisonedLockTouchesNoJob) {
  ASSERT_TRUE(registry_.insert(job("a", "s1", 4101)));
  try {
    auto guard = registry_.lock_job_registry();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(registry_.lock_job_registry().poisoned());
  registry_.terminate_session("s1");
  EXPECT_TRUE(killed_.empty());
  EXPECT_EQ(registry_.lookup("a")->state, JobState::running);
  EXPECT_FALSE(registry_.lookup("a")->signals->kill_requested->load());
}

struct GuardCase {
  const char* name;
  SpawnMode mode;
  std::int32_t pid;
  std::int32_t observed;
  std::int32_t current;
  bool signalled;
  const char* warning;  // empty: none
};

class KillGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(KillGuard, SignalsOnlyAVerifiedGroupOfItsOwn) {
  const GuardCase& c = GetParam();
  WarningLog log;
  std::vector<std::int32_t> killed;
  ProcessGroupSystem system{[&](std::int32_t) { return c.observed; }, [&] { return c.current; },
                            [&](std::int32_t pgid) { killed.push_back(pgid); }};
  EXPECT_EQ(kill_process_group(c.mode, c.pid, system), c.signalled);
  EXPECT_EQ(killed.size(), c.signalled ? 1u : 0u);
  if (std::string(c.warning).empty()) {
    EXPECT_TRUE(log.lines().empty());
  } else {
    EXPECT_TRUE(log.has(c.warning)) << (log.lines().empty() ? "" : log.lines().back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KillGuard,
    ::testing::Values(
        GuardCase{"leader", SpawnMode::process_group, 500, 500, 100, true, ""},
        GuardCase{"pid0", SpawnMode::process_group, 0, 0, 100, false, "refused unsafe process-group kill pid=0"},
        GuardCase{"pid1", SpawnMode::process_group, 1, 1, 100, false, "refused unsafe process-group kill pid=1"},
        GuardCase{"left_group", SpawnMode::process_group, 500, 400, 100, false,
                  "refused unverified process-group kill pid=500 observed_pgid=400 current_pgid=100"},
        GuardCase{"own_group", SpawnMode::process_group, 500, 500, 500, false,
                  "refused unverified process-group kill pid=500 observed_pgid=500 current_pgid=500"},
        GuardCase{"gone", SpawnMode::process_group, 500, -1, 100, false,
                  "refused unverified process-group kill pid=500 observed_pgid=-1 current_pgid=100"},
        GuardCase{"negative", SpawnMode::process_group, -5, -5, 100, false, ""},
        GuardCase{"direct_mode", SpawnMode::direct, 500, 500, 100, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The real system calls: a child leading its own group is killed, a child in
// the core's group is refused.
TEST(KillGuardReal, KillsALeaderAndRefusesAChildOfTheCoresGroup) {
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(leader, leader);  // both sides set it, so no race with the check below
  EXPECT_TRUE(kill_process_group(SpawnMode::process_group, leader));
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const pid_t member = ::fork();
  ASSERT_GE(member, 0);
  if (member == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(kill_process_group(SpawnMode::process_group, member));
  ::kill(member, SIGKILL);
  ASSERT_EQ(::waitpid(member, &status, 0), member);
}

}  // namespace
}  // namespace hadrel::app::jobs
