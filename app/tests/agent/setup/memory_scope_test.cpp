#include <hadrel_lib/agent/setup/memory_scope.hpp>

#include <hadrel_db/connection.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace hadrel::app::agent_setup {
namespace {

namespace fs = std::filesystem;

class FakeEngine final : public MemoryEngine {
 public:
  explicit FakeEngine(const fs::path& root) : root_(root) {
    conn_.emplace(db::open_db_connection((root / "memory.db").string()).value());
    (void)db::set_connection_pragma_int(*conn_, "busy_timeout", 0);
    (void)conn_->execute("CREATE TABLE IF NOT EXISTS mem_state_meta (k TEXT PRIMARY KEY, v TEXT)");
  }
  std::mutex& connection_lock() override { return mutex_; }
  db::DbConnection& connection() override { return *conn_; }
  MemorySettingsSnapshot settings() override { return settings_; }
  fs::path sessions_root() override { return root_; }
  bool session_is_incognito(const fs::path& session_dir) override { return fs::exists(session_dir / ".incognito"); }

  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    const auto all = conn_->query_rows("SELECT k, v FROM mem_state_meta").value();
    for (const auto& row : all) {
      out[row.get_string(0).value()] = row.get_string(1).value();
    }
    return out;
  }

  MemorySettingsSnapshot settings_{1, false, true, true};

 private:
  fs::path root_;
  std::mutex mutex_;
  std::optional<db::DbConnection> conn_;
};

class FakeMemoryPort final : public RunMemoryPort {
 public:
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> resolve_project(std::string work_dir) override {
    asked = work_dir;
    co_return answer;
  }
  std::expected<std::shared_ptr<MemoryEngine>, std::string> tenant_engine(const util::HostPaths&) override {
    return engine;
  }
  std::expected<std::optional<std::string>, std::string> answer = std::optional<std::string>{};
  std::shared_ptr<FakeEngine> engine;
  std::string asked;
};

class MemoryScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("memory-scope-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    port_->engine = std::make_shared<FakeEngine>(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string resolve(std::string run_id = "run-1") {
    boost::asio::io_context io;
    MemoryScopeInput input{std::move(run_id), "sess-1", "/work/a", {}, false, ""};
    auto done = boost::asio::co_spawn(io, resolve_memory_scope(port_, input), boost::asio::use_future);
    io.run();
    return done.get();
  }

  fs::path root_;
  std::shared_ptr<FakeMemoryPort> port_ = std::make_shared<FakeMemoryPort>();
};

TEST_F(MemoryScopeTest, AWorkspaceOutsideEveryProjectIsGlobalAndRegistered) {
  EXPECT_EQ(resolve(), "global");
  EXPECT_EQ(port_->asked, "/work/a");
  EXPECT_EQ(port_->engine->rows(),
            (std::map<std::string, std::string>{{"skill.runEligible.run-1", "1"}, {"skill.runScope.run-1", "global"}}));
}

TEST_F(MemoryScopeTest, AProjectGivesItsScope) {
  port_->answer = std::optional<std::string>("p7");
  EXPECT_EQ(resolve(), "project:p7");
  EXPECT_EQ(port_->engine->rows().at("skill.runScope.run-1"), "project:p7");
}

TEST_F(MemoryScopeTest, IneligibleRunsWriteOnlyTheirEligibility) {
  const auto session_dir = util::validated_session_dir(root_, "sess-1").value();
  fs::create_directories(session_dir);
  std::ofstream(session_dir / ".incognito") << "";
  EXPECT_EQ(resolve(), "global");
  EXPECT_EQ(port_->engine->rows(), (std::map<std::string, std::string>{{"skill.runEligible.run-1", "0"}}));
}

TEST_F(MemoryScopeTest, NothingIsWrittenForAnErrorALongRunIdOrNoMemory) {
  port_->answer = std::unexpected(std::string("index unavailable"));
  EXPECT_EQ(resolve(), "global");
  port_->answer = std::optional<std::string>{};
  EXPECT_EQ(resolve(std::string(201, 'r')), "global");
  EXPECT_TRUE(port_->engine->rows().empty());
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, resolve_memory_scope(nullptr, {}), boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "global");
}

TEST_F(MemoryScopeTest, AnEarlierRegistrationStays) {
  EXPECT_EQ(resolve(), "global");
  port_->answer = std::optional<std::string>("p7");
  EXPECT_EQ(resolve(), "project:p7");
  EXPECT_EQ(port_->engine->rows().at("skill.runScope.run-1"), "global");
}

TEST_F(MemoryScopeTest, ABusyDatabaseIsTriedEightTimes) {
  auto blocker = db::open_db_connection((root_ / "memory.db").string()).value();
  ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
  std::vector<std::chrono::milliseconds> pauses;
  const auto written = register_run_for_learning(*port_->engine, MemoryRegistration{"run-1", "sess-1", "global", false, ""},
                                                 [&](std::chrono::milliseconds ms) { pauses.push_back(ms); });
  EXPECT_FALSE(written);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<ms>{ms(3), ms(5), ms(7), ms(9), ms(11), ms(13), ms(15)}));
  ASSERT_TRUE(blocker.execute("ROLLBACK"));
  EXPECT_TRUE(port_->engine->rows().empty());
}

TEST(MemoryLearning, LevelsOtherThanL1AndL2AreExcluded) {
  EXPECT_FALSE(excluded_from_learning(false, ""));
  EXPECT_FALSE(excluded_from_learning(false, "l2"));
  EXPECT_TRUE(excluded_from_learning(false, "L3"));
  EXPECT_TRUE(excluded_from_learning(true, "L1"));
}

}  // namespace
}  // namespace hadrel::app::agent_setup
