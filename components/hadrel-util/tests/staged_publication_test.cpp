#include <hadrel_util/staged_publication.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::util {
namespace staged_publication_test {

namespace fs = std::filesystem;

class StagedPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::make_scratch_dir("stage");
    auto jail = open_jail_root(root_.string());
    ASSERT_TRUE(jail);
    jail_.emplace(std::move(*jail));
  }
  void TearDown() override {
    jail_.reset();
    fs::remove_all(root_);
  }
  void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  JailParent parent(std::string_view path) {
    auto p = jail_open_parent_dir(*jail_, path, true);
    EXPECT_TRUE(p) << p.error().text();
    return std::move(*p);
  }
  // Names in `dir` that start with `prefix`.
  static int count_prefixed(const fs::path& dir, std::string_view prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix);
    return n;
  }

  fs::path root_;
  std::optional<JailDir> jail_;
};

TEST_F(StagedPublicationTest, CreateThenReplaceLeavesNoStageFiles) {
  auto created = jail_write_file(parent("d/notes.txt"), "v1");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(*created);
  auto replaced = jail_write_file(parent("d/notes.txt"), "version two");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(get(root_ / "d/notes.txt"), "version two");
  EXPECT_EQ(fs::status(root_ / "d/notes.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(count_prefixed(root_ / "d", kStagePrefix), 0);
}

TEST_F(StagedPublicationTest, LinksDirectoriesAndHardLinkedTargetsAreNeverReplaced) {
  put(root_ / "outside.txt", "keep");
  fs::create_symlink(root_ / "outside.txt", root_ / "link.txt");
  fs::create_directories(root_ / "dir.txt");
  put(root_ / "hard.txt", "keep");
  fs::create_hard_link(root_ / "hard.txt", root_ / "hard2.txt");
  for (const char* name : {"link.txt", "dir.txt", "hard.txt"}) {
    auto r = jail_write_file(parent(name), "evil");
    EXPECT_FALSE(r) << name;
    auto staged = staged_publish(parent(name), "evil", PublishMode::Replace);
    EXPECT_FALSE(staged) << name;
  }
  EXPECT_EQ(get(root_ / "outside.txt"), "keep");
  EXPECT_EQ(get(root_ / "hard.txt"), "keep");
  EXPECT_EQ(fs::hard_link_count(root_ / "hard.txt"), 2u);
  EXPECT_EQ(count_prefixed(root_, kStagePrefix), 0);
}

TEST_F(StagedPublicationTest, WriteExpectedComparesCurrentContent) {
  put(root_ / "f.txt", "abc");
  auto stale = jail_write_expected(parent("f.txt"), std::string_view("abd"), "new");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "file changed; prepare/read again before replacing");
  EXPECT_EQ(get(root_ / "f.txt"), "abc");

  auto ok = jail_write_expected(parent("f.txt"), std::string_view("abc"), "new");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  EXPECT_EQ(get(root_ / "f.txt"), "new");

  // Create mode loses against a name that exists by now.
  auto clash = jail_write_expected(parent("f.txt"), std::nullopt, "other");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(get(root_ / "f.txt"), "new");
  EXPECT_TRUE(*jail_write_expected(parent("g.txt"), std::nullopt, "fresh"));
  EXPECT_EQ(count_prefixed(root_, kStagePrefix), 0);
}

TEST_F(StagedPublicationTest, SwappedStageFileIsNotPublished) {
  put(root_ / "t.txt", "old");
  auto target = parent("t.txt");
  auto staged = StagedFile::begin(target);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->write_all("new"));
  ASSERT_TRUE(staged->sync());
  fs::rename(root_ / staged->stage_name(), root_ / "moved-away");
  put(root_ / "planted", "planted");
  fs::rename(root_ / "planted", root_ / staged->stage_name());
  auto verified = staged->verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), "staged file changed before publication");
  EXPECT_EQ(get(root_ / "t.txt"), "old");
}

// A process killed between the steps of a publication: the target holds the old
// or the new content in full, and what is left behind does not block the next write.
TEST_F(StagedPublicationTest, CrashBetweenStepsLeavesOldOrNewContent) {
  GTEST_FLAG_SET(death_test_style, "fast");
  put(root_ / "t.txt", "old content");

  EXPECT_EXIT(
      {
        auto staged = StagedFile::begin(parent("t.txt"));
        if (!staged || !staged->write_all("new con")) ::_exit(2);
        ::_exit(0);  // dies mid-write: no clean-up runs
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(get(root_ / "t.txt"), "old content");
  EXPECT_EQ(count_prefixed(root_, kStagePrefix), 1);
  ASSERT_TRUE(jail_write_file(parent("t.txt"), "second"));
  EXPECT_EQ(get(root_ / "t.txt"), "second");

  EXPECT_EXIT(
      {
        auto staged = StagedFile::begin(parent("n.txt"));
        if (!staged || !staged->write_all("created") || !staged->sync() || !staged->publish(PublishMode::Create)) {
          ::_exit(2);
        }
        ::_exit(0);  // dies before the directory flush and the guard
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(get(root_ / "n.txt"), "created");
  EXPECT_EQ(fs::hard_link_count(root_ / "n.txt"), 1u);
  auto replaced = jail_write_file(parent("n.txt"), "replaced");
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(get(root_ / "n.txt"), "replaced");
}

TEST_F(StagedPublicationTest, ConfinedWritePicksTheNarrowerRoot) {
  const fs::path w = root_ / "w";
  fs::create_directories(w / "j");
  fs::create_directories(root_ / "other");
  EXPECT_TRUE(*confined_write_file(w, w / "j", "a/x.txt", "1"));
  EXPECT_EQ(get(w / "j/a/x.txt"), "1");
  EXPECT_TRUE(*confined_write_file(w, std::nullopt, "y.txt", "2"));
  EXPECT_EQ(get(w / "y.txt"), "2");
  EXPECT_TRUE(*confined_write_file(w, root_, "z.txt", "3"));
  EXPECT_EQ(get(w / "z.txt"), "3");
  auto apart = confined_write_file(w, root_ / "other", "q.txt", "4");
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().kind, IoErrorKind::Other);
  EXPECT_EQ(apart.error().text(), "write confinement and jail do not overlap");
  EXPECT_EQ(confined_write_file(w, w / "j", "../y.txt", "5").error().text(), "path escapes jail");
}

TEST_F(StagedPublicationTest, JailBackupsKeepOneGeneration) {
  put(root_ / "notes.txt", "now");
  EXPECT_EQ(*jail_write_backup(parent("notes.txt"), "first"), BackupOutcome::Written);
  EXPECT_EQ(*jail_write_backup(parent("notes.txt"), "second"), BackupOutcome::Written);
  EXPECT_EQ(get(root_ / ".hadrel-bak/notes.txt.bak"), "second");
  EXPECT_EQ(*jail_write_backup(parent("notes.bak"), "x"), BackupOutcome::SkippedBakName);
  EXPECT_EQ(*jail_write_backup(parent("big.bin"), std::string(9 * 1024 * 1024, 'b')), BackupOutcome::SkippedTooLarge);

  fs::create_directories(root_ / "sub");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "sub/.hadrel-bak");
  auto linked = jail_write_backup(parent("sub/notes.txt"), "prev");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_error, ELOOP);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(StagedPublicationTest, PlainAtomicWriteAndTempFiles) {
  const fs::path target = root_ / "plain.txt";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  ASSERT_TRUE(write_file_atomic(target, "two"));
  EXPECT_EQ(get(target), "two");
  EXPECT_EQ(count_prefixed(root_, ".tmp"), 0);
  EXPECT_EQ(write_file_atomic("/", "x").error(), "目标路径没有父目录");

  {
    auto dropped = stage_temp_next_to(target, "never");
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(fs::exists(dropped->path()));
    EXPECT_EQ(dropped->path().filename().string().size(), 10u);
  }
  EXPECT_EQ(count_prefixed(root_, ".tmp"), 0);

  auto temp = TempFile::create_in(root_);
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->write_all("x"));
  auto clash = temp->persist_noclobber(target);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, IoErrorKind::AlreadyExists);
  ASSERT_TRUE(temp->persist_noclobber(root_ / "fresh.txt"));
  EXPECT_EQ(get(root_ / "fresh.txt"), "x");
  EXPECT_EQ(get(target), "two");
}

TEST_F(StagedPublicationTest, PlainBackups) {
  const fs::path target = root_ / "notes.txt";
  EXPECT_EQ(*backup_path_for(target, 10), root_ / ".hadrel-bak/notes.txt.bak");
  EXPECT_EQ(backup_path_for(root_ / "notes.bak", 10).error(), BackupOutcome::SkippedBakName);
  EXPECT_EQ(backup_path_for(target, kBackupSizeLimit + 1).error(), BackupOutcome::SkippedTooLarge);
  EXPECT_EQ(backup_path_for(root_ / std::string("bad\xff"), 1).error(), BackupOutcome::SkippedBakName);

  EXPECT_EQ(*write_backup_copy(target, "old 1"), BackupOutcome::Written);
  EXPECT_EQ(*write_backup_copy(target, "old 2"), BackupOutcome::Written);
  EXPECT_EQ(get(root_ / ".hadrel-bak/notes.txt.bak"), "old 2");
  EXPECT_EQ(count_prefixed(root_ / ".hadrel-bak", ".tmp"), 0);

  fs::create_directories(root_ / "s");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "s/.hadrel-bak");
  auto linked = write_backup_copy(root_ / "s/notes.txt", "prev");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "写前备份失败：.hadrel-bak 必须是普通目录，不能是符号链接或目录联接。");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));

  auto no_dir = ensure_private_dir(root_ / "missing/deeper");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("创建备份目录失败：No such file or directory")) << no_dir.error();
}

}  // namespace staged_publication_test
}  // namespace hadrel::util
