#include <hadrel_lib/agent/setup/run_setup_ops.hpp>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/ids.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

namespace hadrel::app::agent_setup {
namespace {

namespace fs = std::filesystem;

class SetupOpsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    root = (base ? fs::path(base) : fs::temp_directory_path()) / ("setup-ops-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(root);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path file(const fs::path& relative, std::size_t bytes = 1) {
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
    return path;
  }
  fs::path root;
};

TEST(RunModeClass, PlanThenRestrictedThenAuto) {
  struct Case {
    std::string permission;
    std::string mode;
    bool restricted;
    RunModeClass expected;
  } cases[] = {
      {"auto", "plan", false, RunModeClass::plan},
      {"auto", "execute", true, RunModeClass::restricted},
      {"auto", "execute", false, RunModeClass::auto_},
      {"Auto", "execute", false, RunModeClass::standard},
      {"", "Plan", false, RunModeClass::standard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_mode_class(c.permission, c.mode, c.restricted), c.expected) << c.permission << "/" << c.mode;
  }
}

TEST_F(SetupOpsRoot, StalePidFilesGoOtherFilesStay) {
  const auto pid = file("sessions/s1/jobs/a.pid");
  const auto bak = file("sessions/s1/jobs/a.pid.bak");
  const auto upper = file("sessions/s1/jobs/b.PID");
  const auto other_session = file("sessions/s2/jobs/c.pid");
  start_run_housekeeping(root, std::nullopt);
  EXPECT_FALSE(fs::exists(pid));
  EXPECT_FALSE(fs::exists(other_session));
  EXPECT_TRUE(fs::exists(bak));
  EXPECT_TRUE(fs::exists(upper));
  // A root without sessions is left alone.
  start_run_housekeeping(root / "missing", std::nullopt);
}

TEST_F(SetupOpsRoot, ToolOutputCleanUpByAgeThenSize) {
  const auto now = fs::file_time_type::clock::now();
  const auto old = file("sessions/s1/tool-outputs/old.txt");
  fs::last_write_time(old, now - std::chrono::hours(24 * 8));
  const auto recent = file("sessions/s1/tool-outputs/recent.txt");
  fs::last_write_time(recent, now - std::chrono::hours(1));
  // 150 MiB + 100 MiB in another session: its oldest goes.
  const auto big_old = file("sessions/s2/tool-outputs/a.bin", 0);
  const auto big_new = file("sessions/s2/tool-outputs/b.bin", 0);
  fs::resize_file(big_old, 150 * 1024 * 1024);
  fs::resize_file(big_new, 100 * 1024 * 1024);
  fs::last_write_time(big_old, now - std::chrono::hours(3));
  fs::last_write_time(big_new, now - std::chrono::hours(2));
  collect_tool_output_garbage(root, now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_FALSE(fs::exists(big_old));
  EXPECT_TRUE(fs::exists(big_new));
}

TEST_F(SetupOpsRoot, ToolOutputCleanUpRunsAsANamedTaskAndRefusedWhenClosed) {
  const auto old = file("sessions/s1/tool-outputs/old.txt");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  boost::asio::io_context io;
  auto spawner = util::TaskSpawner::create_on(io.get_executor());
  auto started = spawn_tool_output_gc(spawner, root);
  ASSERT_TRUE(started.has_value());
  io.run();
  EXPECT_FALSE(fs::exists(old));

  boost::asio::io_context closing;
  auto closed = util::TaskSpawner::create_on(closing.get_executor());
  boost::asio::co_spawn(closing, closed.shutdown(std::chrono::milliseconds(0)), boost::asio::detached);
  closing.run();
  auto refused = spawn_tool_output_gc(closed, root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), util::SpawnError::shutting_down);
}

TEST_F(SetupOpsRoot, PathGrants) {
  agent_core::GuardedPathList grants;
  grant_memory_store_paths(grants, root);
  grant_user_context_paths(grants, root, "s1");
  grant_user_context_paths(grants, root, "s1");
  const auto paths = grants.snapshot();
  ASSERT_EQ(paths.size(), 12u);
  EXPECT_TRUE(paths.front().ends_with("items"));
  EXPECT_TRUE(paths[9].ends_with(".memory.toml"));
  EXPECT_TRUE(paths[10].ends_with("sessions/s1/user-context.jsonl"));
  EXPECT_TRUE(paths[11].ends_with("sessions/s1/user-context.jsonl.tmp"));
}

TEST(RunSetupOps, RecentUserTextsNewestFirst) {
  std::vector<repos::MessageRecord> messages;
  for (int i = 0; i < 100; ++i) {
    repos::MessageRecord m;
    m.role = "user";
    m.source = "local";
    m.content = "q" + std::to_string(i);
    messages.push_back(m);
    repos::MessageRecord reply;
    reply.role = "assistant";
    reply.content = "a";
    messages.push_back(reply);
  }
  auto texts = recent_user_texts(messages, 64, std::string("q99"));
  ASSERT_EQ(texts.size(), 64u);
  EXPECT_EQ(texts.front(), "q98");
  EXPECT_EQ(texts.back(), "q35");
  EXPECT_EQ(recent_user_texts(messages, 64, std::nullopt).front(), "q99");
}

TEST(RunSetupOps, NoGatewayKeyNoModelIds) { EXPECT_TRUE(load_velmora_model_ids().empty()); }

TEST(RunSetupOps, ToolCallKeysOfTheRun) {
  repos::MessageRecord own;
  own.run_id = "r1";
  own.tool_calls = std::vector<repos::ToolCall>{{"c2", "read_file", "{}", {}}};
  repos::MessageRecord other = own;
  other.run_id = "r2";
  other.tool_calls = std::vector<repos::ToolCall>{{"c3", "read_file", "{}", {}}};
  auto keys = collect_run_tool_call_keys({{"c1", "x", "{}", {}}}, {own, other}, "r1");
  EXPECT_EQ(keys, (std::set<std::string>{"c1", "c2"}));
  EXPECT_TRUE(is_run_tool_record("r1", {"tool", "r1"}));
  EXPECT_FALSE(is_run_tool_record("r1", {"tool", std::nullopt}));
  EXPECT_FALSE(is_run_tool_record("r1", {"job", "r1"}));
}

}  // namespace
}  // namespace hadrel::app::agent_setup
