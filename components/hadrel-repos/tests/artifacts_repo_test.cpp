#include <hadrel_repos/artifacts_repo.hpp>

#include <hadrel_repos/artifact_snapshot_files.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>

#include <fstream>
#include <limits>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace artifacts_repo_test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class Artifacts : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto session = create_session(conn(), std::nullopt, std::nullopt, "completed", "work");
    ASSERT_TRUE(session);
    session_ = session->id;
    root_ = fs::canonical(dir_) / "store";
    fs::create_directories(root_);
    file_ = fs::canonical(dir_) / "work" / "outputs" / "report.md";
    write_file(file_, "v1");
  }

  ArtifactRecord input(std::string path, std::optional<types::ArtifactPurpose> purpose = std::nullopt) const {
    ArtifactRecord r;
    r.session_id = session_;
    r.run_id = "run-1";
    r.kind = "document";
    r.title = "Report";
    r.path = std::move(path);
    r.artifact_purpose = purpose;
    return r;
  }
  db::DbResult<ArtifactRecordOutcome> record_file(std::optional<types::ArtifactPurpose> purpose = std::nullopt) {
    return record_artifact_file(conn(), input(file_.string(), purpose), root_);
  }
  std::int64_t count(const std::string& sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row);
    return (*row)->get_i64(0).value_or(-1);
  }

  std::string session_;
  fs::path root_;
  fs::path file_;
};

TEST_F(Artifacts, UnchangedFileKeepsItsRevision) {
  auto first = record_file();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->record.revision, 1);
  EXPECT_EQ(first->record.id.size(), 10u);
  EXPECT_EQ(first->record.logical_path, file_.string());
  EXPECT_EQ(first->record.content_sha256, util::sha256_hex(std::string_view("v1")));
  EXPECT_TRUE(path_has_prefix(first->record.path, root_ / "versions"));
  EXPECT_TRUE(fs::path(first->record.path).filename().string().starts_with("r1-"));

  auto second = record_file();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->changed);
  EXPECT_FALSE(second->purpose_changed);
  EXPECT_EQ(second->record.path, first->record.path);
  EXPECT_EQ(second->record.revision, 1);
  EXPECT_EQ(second->record.created_at, first->record.created_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions"), 1);
}

TEST_F(Artifacts, ChangedContentWritesNextRevisionAndPrunesTheOld) {
  auto first = record_file();
  ASSERT_TRUE(first);
  write_file(file_, "v2");
  auto second = record_file();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->changed);
  EXPECT_EQ(second->record.id, first->record.id);
  EXPECT_EQ(second->record.revision, 2);
  EXPECT_TRUE(fs::path(second->record.path).filename().string().starts_with("r2-"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 1);
  EXPECT_FALSE(fs::exists(first->record.path));
  EXPECT_TRUE(fs::exists(second->record.path));

  auto listed = list_session_artifacts(conn(), session_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().path, second->record.path);
  EXPECT_EQ(listed->front().revision, 2);
}

TEST_F(Artifacts, RevisionCounterBounds) {
  struct Case {
    std::int64_t stored;
    std::int64_t expected;
  };
  const Case cases[] = {{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
                        {0, 1},
                        {-5, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string logical = (file_.parent_path() / ("f" + std::to_string(n++) + ".md")).string();
    ASSERT_TRUE(conn().execute_with(
        "INSERT INTO artifacts (id, session_id, kind, title, path, logical_path, revision, content_sha256, "
        "created_at) VALUES (?, ?, 'document', 't', ?, ?, ?, 'old', 1)",
        "id" + std::to_string(n), session_, logical, logical, c.stored));
    write_file(logical, "content");
    auto recorded = record_artifact_file(conn(), input(logical), root_);
    ASSERT_TRUE(recorded) << recorded.error().text();
    EXPECT_TRUE(recorded->changed);
    EXPECT_EQ(recorded->record.revision, c.expected);
  }
}

TEST_F(Artifacts, RowsOfTheSamePathCollapseIntoTheLatest) {
  const std::string dotted = (file_.parent_path() / "sub" / ".." / "report.md").string();
  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO artifacts (id, session_id, kind, title, path, logical_path, revision, created_at) VALUES "
      "('old', ?1, 'document', 't', 'p1', ?2, 0, 5), ('newer', ?1, 'document', 't', 'p2', ?3, 0, 9)",
      session_, file_.string(), dotted));
  auto matches = find_artifacts_by_path(conn(), session_, file_.string());
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 2u);
  EXPECT_EQ(matches->back().id, "newer");

  auto recorded = record_file();
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->record.id, "newer");
  EXPECT_EQ(recorded->record.revision, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 1);
}

TEST_F(Artifacts, MissingFileResolvesToVerifiedSnapshot) {
  auto first = record_file();
  ASSERT_TRUE(first);
  fs::remove(file_);
  auto again = record_file();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->record.revision, 1);
  EXPECT_EQ(again->record.path, first->record.path);

  write_file(first->record.path, "damaged");
  auto damaged = record_file();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), db::DbErrorKind::FileOperation);
  EXPECT_EQ(damaged.error().operation(), "read_existing_snapshot");
  EXPECT_EQ(damaged.error().detail(), first->record.path);
  ASSERT_TRUE(damaged.error().io_error());
  EXPECT_EQ(damaged.error().io_error()->message, "stored artifact snapshot digest mismatch");

  ASSERT_TRUE(conn().execute("UPDATE artifacts SET content_sha256 = NULL"));
  auto no_digest = record_file();
  ASSERT_FALSE(no_digest);
  EXPECT_EQ(no_digest.error().text(), "stored artifact revision has no digest");
}

TEST_F(Artifacts, MissingFileWithoutRevisionIsRecordedUnversioned) {
  const std::string gone = (file_.parent_path() / "gone.md").string();
  auto recorded = record_artifact_file(conn(), input(gone), root_);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_TRUE(recorded->changed);
  EXPECT_EQ(recorded->record.revision, 0);
  EXPECT_EQ(recorded->record.path, gone);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions"), 0);
}

TEST_F(Artifacts, DeletedSnapshotIsRebuiltForTheSameContent) {
  auto first = record_file();
  ASSERT_TRUE(first);
  fs::remove(first->record.path);
  auto again = record_file();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->record.revision, 1);
  EXPECT_TRUE(verify_artifact_snapshot(again->record.path, root_, *again->record.content_sha256, false));

  fs::remove(first->record.path);
  write_file(file_, "v2");
  auto changed = record_file();
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(changed->changed);
  EXPECT_EQ(changed->record.revision, 2);
}

TEST_F(Artifacts, JailedRecordingWritesReusesAndRebuilds) {
  ArtifactRecord rec = input(file_.string());
  auto first = record_artifact_bytes(conn(), rec, root_, "bytes-1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->record.revision, 1);

  fs::remove(first->record.path);
  auto rebuilt = record_artifact_bytes(conn(), rec, root_, "bytes-1");
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_FALSE(rebuilt->changed);
  EXPECT_TRUE(verify_artifact_snapshot(rebuilt->record.path, root_, *rebuilt->record.content_sha256, true));

  auto next = record_artifact_bytes(conn(), rec, root_, "bytes-2");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(next->changed);
  EXPECT_EQ(next->record.revision, 2);
  EXPECT_FALSE(fs::exists(first->record.path));
}

TEST_F(Artifacts, ReuseMissesWhenTheRowMovedOn) {
  ASSERT_TRUE(record_file());
  // The row refuses the compare-and-set update, as if another writer had moved it on.
  ASSERT_TRUE(conn().execute(
      "CREATE TEMP TRIGGER artifacts_test_skip BEFORE UPDATE OF run_id ON artifacts BEGIN SELECT RAISE(IGNORE); END"));
  ArtifactRecord rec = input(file_.string(), types::ArtifactPurpose::deliverable);
  rec.run_id = "run-2";
  auto missed = record_artifact_file(conn(), rec, root_);
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error().text(), "artifact revision changed during snapshot reuse");
  // Rolled back: the purpose update did not happen either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE artifact_purpose IS NULL"), 1);
}

TEST_F(Artifacts, PurposeCarryOverAndCreationTime) {
  const std::int64_t before = util::now_unix_ms();
  auto first = record_file(types::ArtifactPurpose::deliverable);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->purpose_changed);
  EXPECT_GE(first->record.created_at, before);

  struct Case {
    std::optional<types::ArtifactPurpose> given;
    bool purpose_changed;
    types::ArtifactPurpose stored;
  };
  const Case cases[] = {{std::nullopt, false, types::ArtifactPurpose::deliverable},
                        {types::ArtifactPurpose::deliverable, false, types::ArtifactPurpose::deliverable},
                        {types::ArtifactPurpose::intermediate, true, types::ArtifactPurpose::intermediate}};
  for (const auto& c : cases) {
    auto recorded = record_file(c.given);
    ASSERT_TRUE(recorded) << recorded.error().text();
    EXPECT_EQ(recorded->purpose_changed, c.purpose_changed);
    EXPECT_EQ(recorded->record.artifact_purpose, c.stored);
    auto purposes = session_artifact_purposes(conn(), session_);
    ASSERT_TRUE(purposes);
    ASSERT_EQ(purposes->size(), 1u);
    EXPECT_EQ(purposes->front().purpose, c.stored);
    EXPECT_EQ(purposes->front().path, file_.string());
  }
}

TEST_F(Artifacts, UnchangedContentWithoutPurposeStaysWithItsRun) {
  ASSERT_TRUE(record_file());
  ArtifactRecord rec = input(file_.string());
  rec.run_id = "run-2";
  auto again = record_artifact_file(conn(), rec, root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record.run_id, "run-1");
  auto run1 = list_run_artifacts(conn(), session_, "run-1");
  ASSERT_TRUE(run1);
  EXPECT_EQ(run1->size(), 1u);
}

TEST_F(Artifacts, UnversionedUpsertInsertsThenUpdates) {
  ArtifactRecord rec = input("/w/data.csv");
  rec.id = "given-id";
  rec.created_at = 42;
  auto inserted = upsert_artifact_unversioned(conn(), rec);
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(inserted->id, "given-id");
  EXPECT_EQ(inserted->logical_path, "/w/data.csv");
  EXPECT_EQ(inserted->created_at, 42);

  ArtifactRecord again = input("/w/./data.csv", types::ArtifactPurpose::intermediate);
  again.title = "Data";
  auto updated = upsert_artifact_unversioned(conn(), again);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->id, "given-id");
  auto listed = list_session_artifacts(conn(), session_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().title, "Data");
  EXPECT_EQ(listed->front().path, "/w/./data.csv");
  EXPECT_EQ(listed->front().revision, 0);
  EXPECT_EQ(listed->front().artifact_purpose, types::ArtifactPurpose::intermediate);
}

TEST_F(Artifacts, ListsAndPurposes) {
  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO artifacts (id, session_id, run_id, kind, title, path, logical_path, created_at, artifact_purpose) "
      "VALUES ('b', ?1, 'r2', 'document', 'B', '/w/b.md', '', 20, 'deliverable'), "
      "('a', ?1, 'r1', 'document', 'A', '/w/a.md', '/l/a.md', 10, 'intermediate'), "
      "('c', ?1, 'r1', 'document', 'C', '/w/c.md', NULL, 30, 'Deliverable')",
      session_));
  auto all = list_session_artifacts(conn(), session_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "a");
  EXPECT_EQ((*all)[2].id, "c");
  EXPECT_FALSE((*all)[2].artifact_purpose);
  EXPECT_EQ((*all)[1].display_name, "B");

  auto run1 = list_run_artifacts(conn(), session_, "r1");
  ASSERT_TRUE(run1);
  EXPECT_EQ(run1->size(), 2u);

  auto purposes = session_artifact_purposes(conn(), session_);
  ASSERT_TRUE(purposes);
  ASSERT_EQ(purposes->size(), 2u);
  for (const auto& entry : *purposes) {
    if (entry.purpose == types::ArtifactPurpose::intermediate) {
      EXPECT_EQ(entry.path, "/l/a.md");
    } else {
      EXPECT_EQ(entry.path, "/w/b.md");
    }
  }
}

}  // namespace artifacts_repo_test
}  // namespace hadrel::repos
