#include <hadrel_repos/artifact_snapshot_files.hpp>

#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/digest.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace artifact_snapshot_files_test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool has_temp_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(".snapshot-")) return true;
  }
  return false;
}

class SnapshotFiles : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    root_ = dir_ / "store";
    fs::create_directories(root_);
    source_ = dir_ / "work" / "report.txt";
    write_file(source_, "hello");
    digest_ = util::sha256_hex(std::string_view("hello"));
  }
  fs::path snapshot(std::int64_t revision = 1) const {
    return artifact_snapshot_path(source_, root_, "s1", "a1", revision, digest_);
  }

  fs::path root_;
  fs::path source_;
  std::string digest_;
};

TEST(SnapshotNaming, PathIsBuiltFromSafeComponents) {
  struct Case {
    std::string artifact_path;
    std::string session_id;
    std::string artifact_id;
    std::string digest;
    std::string expected;  // below the root
  };
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const Case cases[] = {
      {"/work/out/Q3 report.docx", "s1", "Ab-3", digest, "versions/s1/Ab-3/r2-9f86d081884c-Q3 report.docx"},
      {"/w/a:b?c.txt. .", "s1", "a", digest, "versions/s1/a/r2-9f86d081884c-a_b_c.txt"},
      {"/w/. . .", "s1", "a", digest, "versions/s1/a/r2-9f86d081884c-artifact"},
      {"/", "s1", "a", digest, "versions/s1/a/r2-9f86d081884c-artifact"},
      {"/w/dir/", "s1", "a", digest, "versions/s1/a/r2-9f86d081884c-dir"},
      {"/w/x|y\"z*<>.md", "s1", "a", digest, "versions/s1/a/r2-9f86d081884c-x_y_z___.md"},
      {"/w/f.txt", "sé/1", "", digest, "versions/s__1/artifact/r2-9f86d081884c-f.txt"},
      {"/w/f.txt", "..", ".", "abc", "versions/__/_/r2-abc-f.txt"},
      {"/w/f.txt", "s1", "a", "../../../etc", "versions/s1/a/r2-.._.._.._etc-f.txt"},
  };
  for (const auto& c : cases) {
    const fs::path got = artifact_snapshot_path(c.artifact_path, "/root", c.session_id, c.artifact_id, 2, c.digest);
    EXPECT_EQ(got, fs::path("/root") / c.expected) << c.artifact_path;
  }
}

TEST(SnapshotNaming, SafePathComponent) {
  EXPECT_EQ(safe_path_component(""), "artifact");
  EXPECT_EQ(safe_path_component("Ab-3.x_y"), "Ab-3.x_y");
  EXPECT_EQ(safe_path_component("日本/a b"), "___a_b");
  EXPECT_EQ(safe_path_component("..."), "___");
}

TEST_F(SnapshotFiles, CreateFromFileWritesKeepsAndReplaces) {
  const fs::path target = snapshot();
  ASSERT_TRUE(create_snapshot_from_file(source_, target, digest_));
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_FALSE(has_temp_files(target.parent_path()));

  // The right bytes already there: left alone.
  const auto inode = inode_of(target);
  ASSERT_TRUE(create_snapshot_from_file(source_, target, digest_));
  EXPECT_EQ(inode_of(target), inode);

  // Other bytes at the snapshot path are replaced by the verified copy.
  write_file(target, "tampered");
  ASSERT_TRUE(create_snapshot_from_file(source_, target, digest_));
  EXPECT_EQ(read_file(target), "hello");
}

TEST_F(SnapshotFiles, CreateFromFileRefusesChangedContentAndReportsFailures) {
  const fs::path target = snapshot();
  auto changed = create_snapshot_from_file(source_, target, util::sha256_hex(std::string_view("other")));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "artifact changed while creating immutable snapshot");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(has_temp_files(target.parent_path()));

  auto missing = create_snapshot_from_file(dir_ / "nope.txt", target, digest_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), db::DbErrorKind::FileOperation);
  EXPECT_EQ(missing.error().operation(), "copy_snapshot");
  EXPECT_FALSE(has_temp_files(target.parent_path()));

  write_file(dir_ / "blocker", "file");
  auto no_dir = create_snapshot_from_file(source_, dir_ / "blocker" / "x" / "snap", digest_);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().operation(), "create_snapshot_directory");
}

TEST_F(SnapshotFiles, JailedWriteNeverOverwrites) {
  auto written = write_artifact_snapshot(source_, root_, "s1", "a1", 1, digest_, "hello");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, snapshot());
  EXPECT_EQ(read_file(*written), "hello");

  auto again = write_artifact_snapshot(source_, root_, "s1", "a1", 1, digest_, "hello");
  ASSERT_TRUE(again) << again.error().text();

  write_file(snapshot(2), "other bytes");
  auto conflict = write_artifact_snapshot(source_, root_, "s1", "a1", 2, digest_, "hello");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "immutable artifact snapshot conflicts with existing bytes");
  EXPECT_EQ(read_file(snapshot(2)), "other bytes");

  auto no_root = write_artifact_snapshot(source_, dir_ / "missing", "s1", "a1", 1, digest_, "hello");
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().operation(), "open_snapshot_root");
}

TEST_F(SnapshotFiles, VerifyDetectsTamperingInBothModes) {
  ASSERT_TRUE(create_snapshot_from_file(source_, snapshot(), digest_));
  for (const bool jailed : {false, true}) {
    SCOPED_TRACE(jailed);
    EXPECT_TRUE(verify_artifact_snapshot(snapshot(), root_, digest_, jailed));
    auto short_digest = verify_artifact_snapshot(snapshot(), root_, digest_.substr(0, 12), jailed);
    ASSERT_FALSE(short_digest);
    EXPECT_EQ(short_digest.error().kind, util::IoErrorKind::InvalidData);
    auto missing = verify_artifact_snapshot(snapshot(7), root_, digest_, jailed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, util::IoErrorKind::NotFound);
  }
  write_file(snapshot(), "tampered");
  for (const bool jailed : {false, true}) {
    auto tampered = verify_artifact_snapshot(snapshot(), root_, digest_, jailed);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, util::IoErrorKind::InvalidData);
    EXPECT_EQ(tampered.error().text(), "stored artifact snapshot digest mismatch");
  }
}

TEST_F(SnapshotFiles, OpenAcceptsOnlyRegularFilesBelowVersions) {
  ASSERT_TRUE(create_snapshot_from_file(source_, snapshot(), digest_));
  auto opened = open_artifact_snapshot(snapshot(), root_);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->valid());

  write_file(root_ / "other" / "f", "x");
  fs::create_directories(root_ / "versions" / "dir");
  fs::create_symlink(source_, root_ / "versions" / "link-out");
  fs::create_symlink(snapshot(), root_ / "other" / "link-in");
  for (const fs::path& refused : {root_ / "other" / "f", root_ / "versions" / "dir", root_ / "versions" / "link-out",
                                  fs::path(source_)}) {
    auto r = open_artifact_snapshot(refused, root_);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().kind, util::IoErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().text(), "invalid snapshot location");
  }
  // A link placed elsewhere that leads into the versions directory resolves there.
  EXPECT_TRUE(open_artifact_snapshot(root_ / "other" / "link-in", root_));
  auto missing = open_artifact_snapshot(snapshot(3), root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, util::IoErrorKind::NotFound);
}

TEST_F(SnapshotFiles, RestoreRebuildsMissingSnapshot) {
  ASSERT_TRUE(restore_artifact_snapshot(source_, snapshot(), root_, digest_));
  EXPECT_EQ(read_file(snapshot()), "hello");
  EXPECT_FALSE(has_temp_files(snapshot().parent_path()));

  // An existing snapshot is kept, and it must verify.
  write_file(snapshot(), "tampered");
  auto kept = restore_artifact_snapshot(source_, snapshot(), root_, digest_);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "stored artifact snapshot digest mismatch");
  EXPECT_EQ(read_file(snapshot()), "tampered");
  EXPECT_FALSE(has_temp_files(snapshot().parent_path()));
}

TEST_F(SnapshotFiles, RestoreRefusals) {
  auto changed = restore_artifact_snapshot(source_, snapshot(), root_, util::sha256_hex(std::string_view("x")));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "artifact changed while restoring snapshot");
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_FALSE(has_temp_files(snapshot().parent_path()));

  auto outside = restore_artifact_snapshot(source_, dir_ / "elsewhere" / "f", root_, digest_);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, util::IoErrorKind::Other);

  // A directory below the root replaced by a link stops the restore.
  fs::remove_all(root_ / "versions" / "s1");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", root_ / "versions" / "s1");
  auto linked = restore_artifact_snapshot(source_, snapshot(), root_, digest_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, util::IoErrorKind::PermissionDenied);
  EXPECT_EQ(linked.error().text(), "invalid snapshot directory");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(SnapshotFiles, PruneDeletesOnlyUnreferencedSnapshotsUnderRoot) {
  auto session = create_session(conn(), std::nullopt, std::nullopt, "completed", "work");
  ASSERT_TRUE(session);
  const fs::path r1 = snapshot(1), r2 = snapshot(2), r3 = snapshot(3);
  for (const auto& p : {r1, r2, r3}) write_file(p, "hello");
  const fs::path outside = dir_ / "outside.txt";
  write_file(outside, "keep");
  const fs::path shared = root_ / "versions" / "s1" / "other" / "shared";
  write_file(shared, "shared");
  fs::create_symlink(shared, root_ / "versions" / "s1" / "a1" / "alias");

  const auto insert_version = [&](const std::string& id, const std::string& artifact, int revision,
                                  const fs::path& snap) {
    ASSERT_TRUE(conn().execute_with(
        "INSERT INTO artifact_versions (id, artifact_id, session_id, run_id, revision, logical_path, snapshot_path, "
        "content_sha256, size_bytes, kind, title, created_at) VALUES (?, ?, ?, NULL, ?, 'f', ?, 'd', 1, 'k', 't', 1)",
        id, artifact, session->id, revision, snap.string()));
  };
  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO artifacts (id, session_id, kind, title, path, revision, created_at) VALUES "
      "('a1', ?1, 'k', 't', ?2, 3, 1), ('b1', ?1, 'k', 't', ?3, 0, 1)",
      session->id, r3.string(), shared.string()));
  insert_version("v1", "a1", 1, r1);
  insert_version("v2", "a1", 2, r2);
  insert_version("v3", "a1", 3, r3);
  insert_version("v4", "a1", 0, outside);
  insert_version("v5", "a1", -1, root_ / "versions" / "s1" / "a1" / "alias");

  auto referenced = referenced_artifact_paths(conn(), root_);
  ASSERT_TRUE(referenced) << referenced.error().text();
  EXPECT_EQ(referenced->size(), 2u);

  prune_superseded_snapshots(conn(), "a1", 3, root_, false);
  EXPECT_FALSE(fs::exists(r1));
  EXPECT_FALSE(fs::exists(r2));
  EXPECT_TRUE(fs::exists(r3));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(shared));
  auto rows = conn().query_rows("SELECT id FROM artifact_versions");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 5u);
}

TEST_F(SnapshotFiles, JailedPruneRemovesThroughTheJail) {
  auto session = create_session(conn(), std::nullopt, std::nullopt, "completed", "work");
  ASSERT_TRUE(session);
  write_file(snapshot(1), "hello");
  write_file(snapshot(2), "hello");
  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO artifacts (id, session_id, kind, title, path, revision, created_at) VALUES ('a1', ?, 'k', 't', ?, 2, 1)",
      session->id, snapshot(2).string()));
  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO artifact_versions (id, artifact_id, session_id, revision, logical_path, snapshot_path, "
      "content_sha256, size_bytes, kind, title, created_at) VALUES ('v1', 'a1', ?, 1, 'f', ?, 'd', 1, 'k', 't', 1)",
      session->id, snapshot(1).string()));
  prune_superseded_snapshots(conn(), "a1", 2, root_, true);
  EXPECT_FALSE(fs::exists(snapshot(1)));
  EXPECT_TRUE(fs::exists(snapshot(2)));
}

TEST_F(SnapshotFiles, CanonicalizeOrKeep) {
  fs::create_symlink(source_.parent_path(), dir_ / "alias");
  EXPECT_EQ(canonicalize_or_keep(dir_ / "alias" / "report.txt"), fs::canonical(source_));
  EXPECT_EQ(canonicalize_or_keep("relative/missing"), fs::path("relative/missing"));
}

TEST(SnapshotPaths, PrefixComparesWholeComponents) {
  EXPECT_TRUE(path_has_prefix("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_has_prefix("/a/b", "/a/b/"));
  EXPECT_FALSE(path_has_prefix("/a/bc", "/a/b"));
  EXPECT_FALSE(path_has_prefix("/a", "/a/b"));
}

}  // namespace artifact_snapshot_files_test
}  // namespace hadrel::repos
