// A migrated main store in a temporary directory with helpers that seed
// sessions and runs and read them back; removed after the test.
#pragma once

#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/ids.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace hadrel::orchestration::test_store {

class MigratedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
           ("orchestration-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "hadrel.sqlite").string();
    auto conn = db::migrate_main_store(path_);
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
  }
  void TearDown() override {
    conn_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  db::DbConnection& conn() { return *conn_; }

  std::string make_session() {
    auto session = repos::create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    EXPECT_TRUE(session) << session.error().text();
    return session ? session->id : std::string{};
  }

  // A run row in status accepted (state version 1, generation 0).
  void insert_run(const std::string& run_id, const std::string& session_id,
                  types::RunSource source = types::RunSource::local) {
    repos::NewAgentRun run{.run_id = run_id, .session_id = session_id, .mode = "execute", .source = source};
    auto done = repos::insert_agent_run(conn(), run, "{}", 1000);
    ASSERT_TRUE(done) << done.error().text();
  }

  void exec(std::string_view sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  repos::AgentRunRecord run(const std::string& run_id) {
    auto found = repos::get_agent_run(conn(), run_id);
    EXPECT_TRUE(found && *found) << run_id;
    return found && *found ? **found : repos::AgentRunRecord{};
  }

  std::vector<std::string> event_types(const std::string& run_id) {
    repos::RunEventQuery query;
    query.run_id = run_id;
    query.limit = 1000;
    auto events = repos::list_run_events_after(conn(), query);
    EXPECT_TRUE(events);
    std::vector<std::string> types;
    if (events) {
      for (const auto& e : *events) types.push_back(e.event_type);
    }
    return types;
  }

  repos::RunJournalEntry last_event(const std::string& run_id) {
    repos::RunEventQuery query;
    query.run_id = run_id;
    query.limit = 1000;
    auto events = repos::list_run_events_after(conn(), query);
    EXPECT_TRUE(events && !events->empty());
    return events && !events->empty() ? events->back() : repos::RunJournalEntry{};
  }

  std::filesystem::path dir_;
  std::string path_;
  std::optional<db::DbConnection> conn_;
};

}  // namespace hadrel::orchestration::test_store
