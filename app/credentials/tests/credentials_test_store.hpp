// Test fixtures: scratch data directories with a migrated main store, and a
// vault that starts every test uninitialised.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_credentials/credential_context.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::credentials::credentials_test_store {

inline std::filesystem::path scratch_root() {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  return base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
}

// An unregistered context of a fresh tenant, for store tests.
inline CredentialContextPtr scratch_context() {
  const std::string id = util::generate_nanoid(10);
  return std::make_shared<const CredentialContext>(CredentialContext{id, "/d", "tenant:" + id});
}

// A fresh directory, removed with its contents when dropped.
class ScratchDir {
 public:
  ScratchDir() : path_(scratch_root() / fmt::format("credentials-{}", util::generate_nanoid(10))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A migrated main store in a scratch data directory.
struct DataDir {
  ScratchDir dir;
  std::optional<db::DbConnection> conn;

  DataDir() {
    auto opened = db::migrate_main_store((dir.path() / "hadrel.sqlite").string());
    if (!opened) ADD_FAILURE() << opened.error().text();
    else conn.emplace(std::move(*opened));
  }
  const std::filesystem::path& path() const { return dir.path(); }
};

// The vault uninitialised before and after each test; one data directory with
// a migrated store, whose vault is initialised when `init_vault` says so.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault::vault_restore(std::nullopt);
    ASSERT_TRUE(data_.conn.has_value());
  }
  void TearDown() override { vault::vault_restore(std::nullopt); }

  void init_vault() {
    auto done = vault::init(data_.path());
    ASSERT_TRUE(done) << done.error();
  }
  db::DbConnection& conn() { return *data_.conn; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  std::string main_tenant_key() const { return "data-dir:" + data_.path().string(); }

  DataDir data_;
};

}  // namespace hadrel::credentials::credentials_test_store
