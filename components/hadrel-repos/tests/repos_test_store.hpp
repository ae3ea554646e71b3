// A migrated main store in a temporary directory, removed after the test.
#pragma once

#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_util/ids.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hadrel::repos::repos_test_store {

class MigratedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
           ("repos-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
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

  std::filesystem::path dir_;
  std::string path_;
  std::optional<db::DbConnection> conn_;
};

// The store with two sessions of fresh ids (process-wide state such as the
// touch throttle is keyed by session id).
class TwoSessionStore : public MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    session_ = util::generate_nanoid(util::kNanoidAlphabet, 12);
    other_session_ = util::generate_nanoid(util::kNanoidAlphabet, 12);
    for (const auto& id : {session_, other_session_}) add_session(id);
  }
  void add_session(const std::string& id) {
    ASSERT_TRUE(conn().execute_with("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, 't', 1, 1)", id));
  }

  std::string session_;
  std::string other_session_;
};

}  // namespace hadrel::repos::repos_test_store
