#include <hadrel_core/session_dirs.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_core/session_delete.hpp>
#include <hadrel_core/session_fork.hpp>
#include <hadrel_core/session_revert.hpp>

#include "session_edit_fixture.hpp"

namespace hadrel::core {
namespace session_dirs_test {

namespace fs = std::filesystem;

constexpr std::string_view kLoop = "Too many levels of symbolic links";

// Every session file operation, with `memory` or `memory/sessions` a link to
// a directory outside the data directory that holds a session's files.
class LinkedSessionTreeTest : public session_edit_fixture::SessionEditStore {
 protected:
  void seed() {
    add_session("s1");
    add_message("s1", "m1", 10);
    add_message("s1", "m2", 20);
    for (const char* name : {"compact-view.json", "compact-note.md", "notes.md", "last-run-handoff.json",
                             "checkpoint-1.md", "context-snapshots.jsonl"}) {
      write_file(outside_ / "sessions" / "s1" / name);
    }
  }
  void link(const fs::path& at) {
    fs::remove_all(at);
    fs::create_directory_symlink(at.filename() == "memory" ? outside_ : outside_ / "sessions", at);
  }
  std::size_t outside_files() {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(outside_)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }

  void SetUp() override {
    SessionEditStore::SetUp();
    outside_ = dir_.parent_path() / (dir_.filename().string() + "-outside");
  }
  void TearDown() override {
    fs::remove_all(outside_);
    SessionEditStore::TearDown();
  }
  fs::path outside_;
};

TEST_F(LinkedSessionTreeTest, EveryOperationRefusesALinkBelowTheDataDirectory) {
  struct Operation {
    const char* name;
    std::function<std::optional<std::string>(CoreState&)> run;  // the error text, if any
  };
  const auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Operation> operations = {
      {"revert", [&](CoreState& s) { return error_of(revert_session(s, "s1", "m1")); }},
      {"message deletion", [&](CoreState& s) { return error_of(delete_session_messages(s, {"m2"})); }},
      {"fork", [&](CoreState& s) { return error_of(fork_session(s, "s1", std::nullopt, std::nullopt)); }},
      {"deletion",
       [&](CoreState& s) -> std::optional<std::string> {
         ::testing::internal::CaptureStderr();
         auto deleted = delete_session(s, "s1");
         const std::string err = ::testing::internal::GetCapturedStderr();
         if (!deleted) return deleted.error();
         return err;  // the directory failure is reported, not returned
       }},
  };
  for (const char* linked : {"memory", "sessions"}) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(linked) + " linked, " + operation.name);
      fs::remove_all(outside_);
      exec("DELETE FROM messages");
      exec("DELETE FROM sessions");
      seed();
      link(std::string(linked) == "memory" ? state_.paths.memory_dir : state_.paths.memory_dir / "sessions");
      const std::size_t before = outside_files();

      const auto error = operation.run(state_);
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find(kLoop), std::string::npos) << *error;
      EXPECT_EQ(outside_files(), before);
      fs::remove(std::string(linked) == "memory" ? state_.paths.memory_dir : state_.paths.memory_dir / "sessions");
      fs::create_directories(state_.paths.memory_dir / "sessions");
    }
  }
}

TEST_F(LinkedSessionTreeTest, PlainTreeOpensAndMissingPartsAreAbsent) {
  EXPECT_FALSE(open_session_dir(state_.paths.memory_dir, "s1").value());
  write_file(session_file("s1", "notes.md"));
  auto dir = open_session_dir(state_.paths.memory_dir, "s1");
  ASSERT_TRUE(dir && *dir);
  EXPECT_EQ((*dir)->path(), (state_.paths.memory_dir / "sessions" / "s1").string());
  EXPECT_EQ(list_session_dir_names(**dir).value(), std::vector<std::string>{"notes.md"});
  EXPECT_TRUE(session_file_present(state_.paths.memory_dir, "s1", "notes.md").value());
  ASSERT_TRUE(remove_session_dir_entry(**dir, "notes.md"));
  ASSERT_TRUE(remove_session_dir_entry(**dir, "notes.md"));  // already gone
  EXPECT_FALSE(session_file_present(state_.paths.memory_dir, "s1", "notes.md").value());

  fs::remove_all(state_.paths.memory_dir);
  EXPECT_FALSE(open_sessions_root(state_.paths.memory_dir).value());
  EXPECT_FALSE(open_session_dir(state_.paths.memory_dir, "s1").value());
  EXPECT_FALSE(open_session_dir(state_.paths.memory_dir, "../x"));
}

}  // namespace session_dirs_test
}  // namespace hadrel::core
