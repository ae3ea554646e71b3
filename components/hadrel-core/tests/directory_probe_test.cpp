#include <hadrel_core/directory_probe.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <hadrel_util/ids.hpp>

namespace hadrel::core {
namespace directory_probe_test {

std::filesystem::path scratch_dir() {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
             ("probe-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(DirectoryProbe, WritableDirectoryPassesAndKeepsNothing) {
  const auto dir = scratch_dir();
  ASSERT_TRUE(write_probe_directory(dir));
  ASSERT_TRUE(write_probe_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(DirectoryProbe, FailuresNameTheStepAndTheProbe) {
  const auto dir = scratch_dir();
  auto missing = write_probe_directory(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root_kind, "userFiles");
  EXPECT_EQ(missing.error().operation, "createFile");
  EXPECT_EQ(missing.error().path.parent_path(), dir / "missing");
  EXPECT_TRUE(missing.error().path.filename().string().starts_with(".write-probe-"));

  if (::geteuid() != 0) {  // permissions do not bind root
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    auto read_only = write_probe_directory(dir);
    ::chmod(dir.c_str(), 0700);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().operation, "createFile");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace directory_probe_test
}  // namespace hadrel::core
