#include <hadrel_core/storage_bootstrap.hpp>

#include <fstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_core/user_path_migration.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::core {
namespace storage_bootstrap_test {

class StorageBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
           ("boot-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    paths_ = util::derive_host_paths(dir_);
  }
  void TearDown() override {
    credentials::vault::vault_restore(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  db::DbResult<StorageBootstrapResult> boot() {
    StorageBootstrapOptions options;
    options.paths = paths_;
    return bootstrap_core_storage(std::move(options));
  }
  std::filesystem::path dir_;
  util::HostPaths paths_;
};

TEST_F(StorageBootstrap, EmptyDataDirectoryComesUpWithStoreAndVault) {
  auto booted = boot();
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_TRUE(std::filesystem::exists(paths_.db_path));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "secrets" / "install.key"));
  EXPECT_TRUE(credentials::vault::vault_is_initialized());
  ASSERT_TRUE(booted->core);
  auto lock = core_db_lock(*booted->core);
  EXPECT_TRUE(lock->query_row("SELECT count(*) FROM sessions"));
  for (const auto* directory : {&paths_.artifacts_dir, &paths_.uploads_dir, &paths_.workspace_dir}) {
    for (const auto& entry : std::filesystem::directory_iterator(*directory))  // the probes leave nothing
      EXPECT_FALSE(entry.path().filename().string().starts_with(".write-probe-")) << entry.path();
  }
}

TEST_F(StorageBootstrap, RestartOnTheSameDirectoryIsIdempotent) {
  ASSERT_TRUE(boot());
  std::ifstream first_key(dir_ / "secrets" / "install.key", std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(first_key)), {});
  auto again = boot();
  ASSERT_TRUE(again) << again.error().text();
  std::ifstream second_key(dir_ / "secrets" / "install.key", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(second_key)), {}), key);
}

TEST_F(StorageBootstrap, SealedRowsWithoutTheirKeyStopTheBoot) {
  auto booted = boot();
  ASSERT_TRUE(booted);
  {
    auto lock = core_db_lock(*booted->core);
    ASSERT_TRUE(credentials::vault::vault_put(lock.connection(), "cred:p", "local_credential", "k"));
  }
  booted->core.reset();
  std::filesystem::remove(dir_ / "secrets" / "install.key");
  auto refused = boot();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "TOLVANE_VAULT_STORAGE_UNAVAILABLE");
}

TEST_F(StorageBootstrap, PendingPathMigrationIsApplied) {
  ASSERT_TRUE(boot());
  std::ofstream(dir_ / kUserPathMigrationFile)
      << nlohmann::json{{"version", 1}, {"workspaceFrom", "/old"}, {"workspaceTo", "/new"}}.dump();
  ASSERT_TRUE(boot());
  EXPECT_TRUE(std::filesystem::exists(dir_ / kUserPathMigrationDoneFile));
}

TEST_F(StorageBootstrap, UnwritableUserDirectoryFailsWithTheProbe) {
  std::filesystem::create_directories(paths_.artifacts_dir.parent_path());
  std::ofstream(paths_.artifacts_dir) << "a file where a folder should be";
  auto refused = boot();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("createDirectory"), std::string::npos) << refused.error().text();
}

TEST_F(StorageBootstrap, APlainFileWhereTheLogDirectoryBelongsDoesNotStopIt) {
  std::filesystem::create_directories(dir_);
  std::ofstream(paths_.logs_dir) << "a file where a folder should be";
  auto booted = boot();
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(paths_.workspace_dir));
}

// A folder no file can be created in: read-only for other users, immutable
// for root (permissions do not bind it). False when neither can be arranged.
bool make_unwritable(const std::filesystem::path& folder, bool unwritable) {
  if (::geteuid() != 0) return ::chmod(folder.c_str(), unwritable ? 0500 : 0700) == 0;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = unwritable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// The probes run side by side; the failure reported is still the first folder's.
TEST_F(StorageBootstrap, OfTwoFailingProbesTheEarlierFolderIsReported) {
  ASSERT_TRUE(boot());
  if (!make_unwritable(paths_.uploads_dir, true)) GTEST_SKIP() << "cannot make a folder unwritable here";
  ASSERT_TRUE(make_unwritable(paths_.workspace_dir, true));
  auto refused = boot();
  make_unwritable(paths_.uploads_dir, false);
  make_unwritable(paths_.workspace_dir, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(paths_.uploads_dir.string() + "/.write-probe-"), std::string::npos)
      << refused.error().text();
  EXPECT_NE(refused.error().text().find("operation=createFile"), std::string::npos) << refused.error().text();
}

}  // namespace storage_bootstrap_test
}  // namespace hadrel::core
