#include <hadrel_credentials/install_key.hpp>
#include <hadrel_credentials/vault_state.hpp>

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "credentials_test_store.hpp"

namespace hadrel::credentials {
namespace {

using credentials_test_store::ScratchDir;
namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string key_text(const VaultKey& key) { return std::string(key.bytes.begin(), key.bytes.end()); }

class InstallKey : public ::testing::Test {
 protected:
  void SetUp() override { vault::vault_restore(std::nullopt); }
  void TearDown() override { vault::vault_restore(std::nullopt); }
  ScratchDir scratch_;
};

TEST_F(InstallKey, MissingKeyIsCreatedOncePrivatelyAndReadAgain) {
  const fs::path data_dir = scratch_.path() / "nested" / "data";
  ASSERT_TRUE(vault::init(data_dir));
  const fs::path key_path = vault::install_key_path(data_dir);
  EXPECT_EQ(key_path, data_dir / "secrets" / "install.key");
  const std::string first = file_bytes(key_path);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(mode_of(data_dir / "secrets"), 0700u);
  auto installed = vault::vault_key();
  ASSERT_TRUE(installed);
  EXPECT_EQ(key_text(*installed), first);
  EXPECT_EQ(vault::vault_data_dir(), data_dir);

  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir / "secrets"), fs::directory_iterator()), 1);

  ASSERT_TRUE(vault::init(data_dir));
  EXPECT_EQ(file_bytes(key_path), first);
  auto again = vault::vault_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(key_text(*again), first);
}

TEST_F(InstallKey, ExistingSecretsDirectoryKeepsItsMode) {
  fs::create_directories(scratch_.path() / "secrets");
  fs::permissions(scratch_.path() / "secrets", fs::perms(0750));
  ASSERT_TRUE(vault::init(scratch_.path()));
  EXPECT_EQ(mode_of(scratch_.path() / "secrets"), 0750u);
  EXPECT_EQ(mode_of(vault::install_key_path(scratch_.path())), 0600u);
}

TEST_F(InstallKey, KeyOfWrongLengthIsRefusedAndThePreviousStateStays) {
  ScratchDir good;
  ASSERT_TRUE(vault::init(good.path()));
  auto before = vault::vault_key();
  ASSERT_TRUE(before);
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    ScratchDir bad;
    fs::create_directories(bad.path() / "secrets");
    std::ofstream(vault::install_key_path(bad.path()), std::ios::binary) << std::string(size, 'k');
    auto done = vault::init(bad.path());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), vault::kInstallKeyWrongLength);
    EXPECT_EQ(vault::vault_data_dir(), good.path());
    auto after = vault::vault_key();
    ASSERT_TRUE(after);
    EXPECT_EQ(key_text(*after), key_text(*before));
    EXPECT_EQ(file_bytes(vault::install_key_path(bad.path())).size(), size);
  }
}

TEST_F(InstallKey, KeyThatCannotBeReadIsNeverReplaced) {
  const fs::path key_path = vault::install_key_path(scratch_.path());
  fs::create_directories(key_path);  // a directory where the key file belongs
  auto done = vault::init(scratch_.path());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("读取 install.key 失败: ")) << done.error();
  EXPECT_TRUE(fs::is_directory(key_path));
  EXPECT_FALSE(vault::vault_is_initialized());
}

TEST_F(InstallKey, SecretsPathHoldingAFileIsTheDirectoryFailureAndGetsNoKey) {
  std::ofstream(scratch_.path() / "secrets") << "x";
  auto done = vault::init(scratch_.path());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("无法创建 secrets 目录: ")) << done.error();
  EXPECT_EQ(file_bytes(scratch_.path() / "secrets"), "x");
  EXPECT_FALSE(vault::vault_is_initialized());
}

TEST_F(InstallKey, UnreadableKeyFileIsKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ASSERT_TRUE(vault::init(scratch_.path()));
  const fs::path key_path = vault::install_key_path(scratch_.path());
  const std::string original = file_bytes(key_path);
  fs::permissions(key_path, fs::perms::none);
  vault::vault_restore(std::nullopt);
  auto done = vault::init(scratch_.path());
  fs::permissions(key_path, fs::perms(0600));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("读取 install.key 失败: ")) << done.error();
  EXPECT_EQ(file_bytes(key_path), original);
}

TEST_F(InstallKey, DataDirectoryThatCannotBeCreatedIsReported) {
  std::ofstream(scratch_.path() / "file") << "x";
  auto done = vault::init(scratch_.path() / "file" / "data");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("无法创建 secrets 目录: ")) << done.error();
}

TEST_F(InstallKey, RestoreReinstallsOrUninitialises) {
  ScratchDir first;
  ScratchDir second;
  ASSERT_TRUE(vault::init(first.path()));
  auto saved = vault::vault_data_dir();
  ASSERT_TRUE(vault::init(second.path()));
  EXPECT_EQ(vault::vault_data_dir(), second.path());
  vault::vault_restore(saved);
  EXPECT_EQ(vault::vault_data_dir(), first.path());
  vault::vault_restore(std::nullopt);
  EXPECT_FALSE(vault::vault_is_initialized());
  EXPECT_FALSE(vault::vault_key());
}

TEST_F(InstallKey, VerificationReadOfTheKeyRequiresExactlyThirtyTwoBytes) {
  fs::create_directories(scratch_.path() / "secrets");
  EXPECT_FALSE(vault::read_install_key(scratch_.path()));
  std::ofstream(vault::install_key_path(scratch_.path()), std::ios::binary) << std::string(32, 'k');
  auto key = vault::read_install_key(scratch_.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(key_text(*key), std::string(32, 'k'));
}

}  // namespace
}  // namespace hadrel::credentials
