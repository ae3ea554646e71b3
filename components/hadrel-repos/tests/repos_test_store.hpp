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

}  // namespace hadrel::repos::repos_test_store
