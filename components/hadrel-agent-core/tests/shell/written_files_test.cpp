#include <hadrel_agent_core/shell/written_files.hpp>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "../scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

// Runs before the hooks are installed by any other test in this process.
TEST(WrittenFiles, RegistryInMemoryAndThroughHooks) {
  const auto dir = test_support::make_scratch_dir("written-files");
  const std::string session = "s-" + dir.filename().string();
  const std::filesystem::path file = dir / "out.docx";
  std::ofstream(file) << "x";

  register_written_file("", "run", file.string());
  EXPECT_FALSE(is_written_file("", file.string()));

  register_written_file(session, "run-1", (dir / "sub" / ".." / "out.docx").string());
  EXPECT_TRUE(is_written_file(session, file.string()));
  EXPECT_EQ(written_file_status(session, file.string()), WrittenFileStatus::written);
  EXPECT_EQ(written_file_status("other-" + session, file.string()), WrittenFileStatus::foreign);

  // The hooks stay installed for the rest of the process: they own what they touch.
  struct Seen {
    std::mutex mutex;
    int loads = 0;
    std::vector<std::string> recorded;
  };
  auto seen = std::make_shared<Seen>();
  const std::string stored = (dir / "stored.txt").string();
  WrittenFilesHooks hooks;
  hooks.record = [seen](const std::string&, const std::string& run, const std::string& path) {
    std::lock_guard lock(seen->mutex);
    seen->recorded.push_back(run + ":" + path);
  };
  hooks.load = [seen, stored](const std::string&) {
    std::lock_guard lock(seen->mutex);
    ++seen->loads;
    return std::vector<std::string>{stored};
  };
  auto loads = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->loads;
  };
  auto recorded = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->recorded;
  };
  hooks.check = [](const std::string&, const std::string& path) { return path.ends_with("checked.txt"); };
  ASSERT_TRUE(install_written_files_hooks(hooks));
  EXPECT_FALSE(install_written_files_hooks(hooks));

  const std::string restarted = "r-" + session;
  EXPECT_TRUE(is_written_file(restarted, stored));
  EXPECT_TRUE(is_written_file(restarted, (dir / "unknown.txt").string()) == false);
  EXPECT_EQ(loads(), 1);
  EXPECT_TRUE(is_written_file(restarted, (dir / "checked.txt").string()));

  register_written_file(session, "run-2", file.string());
  // Other tests of this process may record too: look for this session's row.
  const auto rows = recorded();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "run-2:" + file.string()), rows.end());

  forget_session_written_files(restarted);
  EXPECT_TRUE(is_written_file(restarted, stored));
  EXPECT_EQ(loads(), 2);

  std::filesystem::remove(file);
  EXPECT_EQ(written_file_status(session, file.string()), WrittenFileStatus::missing);
}

TEST(WrittenFiles, TempDirectory) {
  EXPECT_TRUE(is_in_temp_dir(std::filesystem::temp_directory_path().string() + "/x/y.txt"));
  EXPECT_FALSE(is_in_temp_dir("/nonexistent-root-x/y.txt"));
}

}  // namespace
}  // namespace hadrel::agent_core
