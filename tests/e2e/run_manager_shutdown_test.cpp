// The run manager's row of the shutdown: after serving ends, the core settles
// its runs and reports how its supervised tasks ended in the core log.
#include <fstream>
#include <sstream>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RunManagerShutdown : public CoreTest {};

TEST_F(RunManagerShutdown, ShutdownLogsTheRunManagerReport) {
  start();
  const auto answer = call(R"({"jsonrpc":"2.0","id":1,"method":"system.shutdown"})");
  EXPECT_TRUE(answer.contains("result")) << answer;
  ASSERT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
  const auto log = read_file(data_dir_.path() + "/logs/tolvane-core.log");
  EXPECT_NE(log.find("run manager shutdown graceful=true accepted=0 completed=0 cancelled=0 failed=0 panicked=0 "
                     "timed_out=0"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tolvane::e2e
