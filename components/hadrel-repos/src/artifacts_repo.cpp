#include <hadrel_repos/artifacts_repo.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/artifact_snapshot_files.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/utf8_lossy.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "repo_support.hpp"

namespace hadrel::repos {
namespace artifacts_repo_detail {

namespace fs = std::filesystem;

constexpr std::size_t kArtifactIdLength = 10;
constexpr std::size_t kVersionIdLength = 12;

std::string path_text_lossy(const fs::path& path) { return util::utf8_lossy(path.native()); }

std::optional<std::string> purpose_word(const std::optional<types::ArtifactPurpose>& purpose) {
  if (!purpose) return std::nullopt;
  return std::string(types::artifact_purpose_word(*purpose));
}

// Fills a missing purpose from the latest match and tells whether a given
// purpose differs from the stored one.
bool carry_over_purpose(ArtifactRecord& record, const ArtifactPathMatch* latest) {
  if (!record.artifact_purpose) {
    if (latest && latest->artifact_purpose) record.artifact_purpose = types::parse_artifact_purpose(*latest->artifact_purpose);
    return false;
  }
  return !(latest && latest->artifact_purpose &&
           *latest->artifact_purpose == types::artifact_purpose_word(*record.artifact_purpose));
}

void default_created_at(ArtifactRecord& record) {
  if (record.created_at == 0) record.created_at = util::now_unix_ms();
}

db::DbStatus delete_duplicate_artifacts(db::DbConnection& conn, std::string_view kept_id,
                                        const std::vector<ArtifactPathMatch>& matches) {
  for (const auto& match : matches) {
    if (match.id == kept_id) continue;
    HADREL_REPOS_CHECK(conn.execute_cached_with("DELETE FROM artifacts WHERE id = ?", match.id));
  }
  return {};
}

// A stored purpose is never cleared: NULL keeps what is there.
db::DbStatus store_purpose(db::DbConnection& conn, std::string_view id, const ArtifactRecord& record) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "UPDATE artifacts SET artifact_purpose = COALESCE(?, artifact_purpose) WHERE id = ?",
      purpose_word(record.artifact_purpose), id));
  return {};
}

db::DbResult<ArtifactPathMatch> decode_path_match(const db::DbRow& row) {
  ArtifactPathMatch m;
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(run_id, row_get_opt_string_by_name(row, "run_id"));
  HADREL_REPOS_TRY(path, row_get_string_by_name(row, "path"));
  HADREL_REPOS_TRY(logical_path, row_get_opt_string_by_name(row, "logical_path"));
  HADREL_REPOS_TRY(revision, row_get_i64_by_name(row, "revision"));
  HADREL_REPOS_TRY(sha, row_get_opt_string_by_name(row, "content_sha256"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(purpose, row_get_opt_string_by_name(row, "artifact_purpose"));
  m.id = std::move(id);
  m.run_id = std::move(run_id);
  m.path = std::move(path);
  m.logical_path = std::move(logical_path);
  m.revision = revision;
  m.content_sha256 = std::move(sha);
  m.created_at = created_at;
  m.artifact_purpose = std::move(purpose);
  return m;
}

db::DbResult<std::vector<ArtifactRecord>> list_classified(db::DbConnection& conn, std::string_view sql,
                                                          db::DbResult<db::DbParams> params) {
  HADREL_REPOS_TRY(records, repo_support::read_row_list(conn, sql, std::move(params), decode_artifact_row));
  classify_artifact_list(records);
  return records;
}

// True when the part of `path` below `root` is exactly "versions/<s>/<a>/<file>"
// made of plain names.
bool is_plain_snapshot_location(const fs::path& path, const fs::path& root) {
  if (!path_has_prefix(path, root)) return false;
  std::size_t root_parts = 0;
  for (const auto& part : root) {
    if (!part.empty()) ++root_parts;
  }
  std::vector<fs::path> below;
  std::size_t seen = 0;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (seen++ < root_parts) continue;
    below.push_back(part);
  }
  if (below.size() != 4 || below.front().native() != kSnapshotVersionsDir) return false;
  return std::all_of(below.begin(), below.end(), [](const fs::path& p) {
    return p.native() != "." && p.native() != ".." && p.native().find('/') == std::string::npos;
  });
}

struct VersionInput {
  ArtifactRecord record;
  fs::path path;  // the artifact's own file
  std::string digest;
  std::uint64_t size = 0;
  std::optional<std::string_view> bytes;  // jailed mode when present
};

db::DbResult<ArtifactRecordOutcome> reuse_revision(db::DbConnection& conn, VersionInput in, const fs::path& root,
                                                   const std::string& path_text, const std::vector<ArtifactPathMatch>& matches,
                                                   bool purpose_changed) {
  const ArtifactPathMatch& latest = matches.back();
  ArtifactRecord& record = in.record;
  const bool jailed = in.bytes.has_value();
  // Unchanged content stays attributed to the run that recorded it.
  if (!record.artifact_purpose) record.run_id = latest.run_id;

  if (auto verified = verify_artifact_snapshot(latest.path, root, in.digest, jailed); !verified) {
    const fs::path expected =
        artifact_snapshot_path(in.path, root, record.session_id, latest.id, latest.revision, in.digest);
    const bool restorable = verified.error().kind == util::IoErrorKind::NotFound &&
                            is_plain_snapshot_location(expected, root) && fs::path(latest.path) == expected;
    if (!restorable) {
      return std::unexpected(db::DbError::file_operation(latest.path, std::nullopt, "read_existing_snapshot",
                                                         db::DbIoError::from_util(verified.error())));
    }
    if (jailed) {
      HADREL_REPOS_CHECK(write_artifact_snapshot(in.path, root, record.session_id, latest.id, latest.revision,
                                                 in.digest, *in.bytes));
      if (auto again = verify_artifact_snapshot(expected, root, in.digest, true); !again) {
        return std::unexpected(db::DbError::file_operation(util::display_path(expected), std::nullopt,
                                                           "read_restored_snapshot",
                                                           db::DbIoError::from_util(again.error())));
      }
    } else if (auto restored = restore_artifact_snapshot(in.path, expected, root, in.digest); !restored) {
      return std::unexpected(db::DbError::file_operation(util::display_path(expected), util::display_path(in.path),
                                                         "restore_snapshot",
                                                         db::DbIoError::from_util(restored.error())));
    }
  }

  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));
  HADREL_REPOS_TRY(changed, conn.execute_cached_with(
                                "UPDATE artifacts SET run_id = ?, kind = ?, title = ?, logical_path = ? WHERE id = ? "
                                "AND revision = ? AND content_sha256 = ? AND path = ?",
                                record.run_id, record.kind, record.title, path_text, latest.id, latest.revision,
                                in.digest, latest.path));
  if (changed != 1) return std::unexpected(db::DbError::message("artifact revision changed during snapshot reuse"));
  HADREL_REPOS_CHECK(delete_duplicate_artifacts(conn, latest.id, matches));
  HADREL_REPOS_CHECK(store_purpose(conn, latest.id, record));
  HADREL_REPOS_CHECK(tx.commit());

  record.id = latest.id;
  record.path = latest.path;
  record.logical_path = path_text;
  record.revision = latest.revision;
  record.content_sha256 = in.digest;
  record.created_at = latest.created_at;
  return ArtifactRecordOutcome{std::move(record), false, purpose_changed};
}

db::DbResult<ArtifactRecordOutcome> write_new_revision(db::DbConnection& conn, VersionInput in, const fs::path& root,
                                                       const std::string& path_text,
                                                       const std::vector<ArtifactPathMatch>& matches, std::string id,
                                                       std::int64_t previous_revision, bool purpose_changed) {
  ArtifactRecord& record = in.record;
  const bool jailed = in.bytes.has_value();
  const std::int64_t revision =
      std::max<std::int64_t>(previous_revision == std::numeric_limits<std::int64_t>::max() ? previous_revision
                                                                                            : previous_revision + 1,
                             1);
  fs::path snapshot;
  if (jailed) {
    HADREL_REPOS_TRY(written, write_artifact_snapshot(in.path, root, record.session_id, id, revision, in.digest,
                                                      *in.bytes));
    snapshot = std::move(written);
  } else {
    snapshot = artifact_snapshot_path(in.path, root, record.session_id, id, revision, in.digest);
    HADREL_REPOS_CHECK(create_snapshot_from_file(in.path, snapshot, in.digest));
  }
  const std::string snapshot_text = path_text_lossy(snapshot);
  const std::string version_id = util::generate_nanoid(util::kNanoidAlphabet, kVersionIdLength);

  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));
  if (!matches.empty()) {
    HADREL_REPOS_CHECK(conn.execute_cached_with(
        "UPDATE artifacts SET run_id = ?, kind = ?, title = ?, path = ?, logical_path = ?, latest_version_id = ?, "
        "revision = ?, content_sha256 = ?, size_bytes = ?, created_at = ? WHERE id = ?",
        record.run_id, record.kind, record.title, snapshot_text, path_text, version_id, revision, in.digest, in.size,
        record.created_at, id));
    HADREL_REPOS_CHECK(delete_duplicate_artifacts(conn, id, matches));
  } else {
    HADREL_REPOS_CHECK(conn.execute_cached_with(
        "INSERT INTO artifacts (id, session_id, run_id, kind, title, path, logical_path, latest_version_id, revision, "
        "content_sha256, size_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, record.session_id, record.run_id, record.kind, record.title, snapshot_text, path_text, version_id, revision,
        in.digest, in.size, record.created_at));
  }
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO artifact_versions (id, artifact_id, session_id, run_id, revision, logical_path, snapshot_path, "
      "content_sha256, size_bytes, kind, title, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      version_id, id, record.session_id, record.run_id, revision, path_text, snapshot_text, in.digest, in.size,
      record.kind, record.title, record.created_at));
  HADREL_REPOS_CHECK(store_purpose(conn, id, record));
  HADREL_REPOS_CHECK(tx.commit());

  prune_superseded_snapshots(conn, id, revision, root, jailed);

  record.id = std::move(id);
  record.path = snapshot_text;
  record.logical_path = path_text;
  record.revision = revision;
  record.content_sha256 = in.digest;
  return ArtifactRecordOutcome{std::move(record), true, purpose_changed};
}

db::DbResult<ArtifactRecordOutcome> record_artifact_version(db::DbConnection& conn, VersionInput in,
                                                            const fs::path& root) {
  const std::string path_text = path_text_lossy(in.path);
  HADREL_REPOS_TRY(matches, find_artifacts_by_path(conn, in.record.session_id, path_text));
  const ArtifactPathMatch* latest = matches.empty() ? nullptr : &matches.back();
  const bool purpose_changed = carry_over_purpose(in.record, latest);
  default_created_at(in.record);

  if (!latest) {
    std::string id = in.record.id.empty() ? util::generate_nanoid(util::kNanoidAlphabet, kArtifactIdLength)
                                          : in.record.id;
    return write_new_revision(conn, std::move(in), root, path_text, matches, std::move(id), 0, purpose_changed);
  }
  if (latest->content_sha256 && *latest->content_sha256 == in.digest) {
    return reuse_revision(conn, std::move(in), root, path_text, matches, purpose_changed);
  }
  return write_new_revision(conn, std::move(in), root, path_text, matches, latest->id, latest->revision,
                            purpose_changed);
}

}  // namespace artifacts_repo_detail

namespace arepo = artifacts_repo_detail;

db::DbResult<std::vector<ArtifactRecord>> list_session_artifacts(db::DbConnection& conn, std::string_view session_id) {
  return arepo::list_classified(conn, "SELECT * FROM artifacts WHERE session_id = ? ORDER BY created_at ASC",
                              db::db_params(session_id));
}

db::DbResult<std::vector<ArtifactRecord>> list_run_artifacts(db::DbConnection& conn, std::string_view session_id,
                                                             std::string_view run_id) {
  return arepo::list_classified(conn, "SELECT * FROM artifacts WHERE session_id = ? AND run_id = ?",
                              db::db_params(session_id, run_id));
}

db::DbResult<std::vector<ArtifactPathMatch>> find_artifacts_by_path(db::DbConnection& conn,
                                                                    std::string_view session_id,
                                                                    std::string_view path) {
  const std::string key = types::normalize_artifact_path(path);
  HADREL_REPOS_TRY(rows, repo_support::read_row_list(
                             conn,
                             "SELECT id, run_id, path, logical_path, revision, content_sha256, created_at, "
                             "artifact_purpose FROM artifacts WHERE session_id = ?",
                             db::db_params(session_id), arepo::decode_path_match));
  std::vector<ArtifactPathMatch> matches;
  for (auto& row : rows) {
    const std::string& stored = row.logical_path ? *row.logical_path : row.path;
    if (types::normalize_artifact_path(stored) == key) matches.push_back(std::move(row));
  }
  std::stable_sort(matches.begin(), matches.end(), [](const ArtifactPathMatch& a, const ArtifactPathMatch& b) {
    if (a.revision != b.revision) return a.revision < b.revision;
    return a.created_at < b.created_at;
  });
  return matches;
}

db::DbResult<ArtifactRecordOutcome> record_artifact_file(db::DbConnection& conn, ArtifactRecord record,
                                                         const std::filesystem::path& snapshot_root) {
  const std::filesystem::path canonical = canonicalize_or_keep(record.path);
  if (auto st = util::file_status_of_path(canonical, true); st && st->is_regular()) {
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(db::DbError::io(db::DbIoError::from_errno(errno)));
    auto digest = util::sha256_fd_hex(fd);
    if (!digest) return std::unexpected(db::DbError::io(db::DbIoError::from_error_code(digest.error())));
    return arepo::record_artifact_version(
        conn, arepo::VersionInput{std::move(record), canonical, std::move(digest->hex), digest->bytes, std::nullopt},
        snapshot_root);
  }

  // The file was deleted or moved: the artifact keeps resolving to its latest
  // verified snapshot.
  HADREL_REPOS_TRY(matches, find_artifacts_by_path(conn, record.session_id, record.path));
  if (matches.empty() || matches.back().revision <= 0) {
    HADREL_REPOS_TRY(written, upsert_artifact_unversioned(conn, std::move(record)));
    return ArtifactRecordOutcome{std::move(written), true, false};
  }
  const ArtifactPathMatch& latest = matches.back();
  if (!latest.content_sha256) return std::unexpected(db::DbError::message("stored artifact revision has no digest"));
  if (auto verified = verify_artifact_snapshot(latest.path, snapshot_root, *latest.content_sha256, false); !verified) {
    return std::unexpected(db::DbError::file_operation(latest.path, std::nullopt, "read_existing_snapshot",
                                                       db::DbIoError::from_util(verified.error())));
  }
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT * FROM artifacts WHERE id = ?",
                                              {db::DbValue::text(latest.id)}));
  if (!row) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_TRY(stored, decode_artifact_row(*row));
  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));
  HADREL_REPOS_CHECK(arepo::delete_duplicate_artifacts(conn, latest.id, matches));
  HADREL_REPOS_CHECK(tx.commit());
  return ArtifactRecordOutcome{std::move(stored), false, false};
}

db::DbResult<ArtifactRecordOutcome> record_artifact_bytes(db::DbConnection& conn, ArtifactRecord record,
                                                          const std::filesystem::path& snapshot_root,
                                                          std::string_view bytes) {
  std::filesystem::path path = record.path;
  return arepo::record_artifact_version(
      conn, arepo::VersionInput{std::move(record), std::move(path), util::sha256_hex(bytes), bytes.size(), bytes},
      snapshot_root);
}

db::DbResult<ArtifactRecord> upsert_artifact_unversioned(db::DbConnection& conn, ArtifactRecord record) {
  const std::string path_text = arepo::path_text_lossy(record.path);
  record.path = path_text;
  HADREL_REPOS_TRY(matches, find_artifacts_by_path(conn, record.session_id, path_text));
  const ArtifactPathMatch* latest = matches.empty() ? nullptr : &matches.back();
  (void)arepo::carry_over_purpose(record, latest);
  arepo::default_created_at(record);

  if (latest) {
    record.id = latest->id;
    HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));
    HADREL_REPOS_CHECK(arepo::delete_duplicate_artifacts(conn, record.id, matches));
    HADREL_REPOS_CHECK(conn.execute_cached_with(
        "UPDATE artifacts SET run_id = ?, kind = ?, title = ?, path = ?, logical_path = ?, created_at = ? WHERE id = ?",
        record.run_id, record.kind, record.title, path_text, path_text, record.created_at, record.id));
    HADREL_REPOS_CHECK(arepo::store_purpose(conn, record.id, record));
    HADREL_REPOS_CHECK(tx.commit());
  } else {
    if (record.id.empty()) record.id = util::generate_nanoid(util::kNanoidAlphabet, arepo::kArtifactIdLength);
    HADREL_REPOS_CHECK(conn.execute_cached_with(
        "INSERT INTO artifacts (id, session_id, run_id, kind, title, path, logical_path, created_at, artifact_purpose) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        record.id, record.session_id, record.run_id, record.kind, record.title, path_text, path_text,
        record.created_at, arepo::purpose_word(record.artifact_purpose)));
  }
  if (record.logical_path.empty()) record.logical_path = path_text;
  return record;
}

db::DbResult<std::vector<ArtifactPurposeEntry>> session_artifact_purposes(db::DbConnection& conn,
                                                                          std::string_view session_id) {
  HADREL_REPOS_TRY(statement, conn.prepare_cached("SELECT path, logical_path, artifact_purpose FROM artifacts "
                                                  "WHERE session_id = ? AND artifact_purpose IS NOT NULL"));
  HADREL_REPOS_CHECK(statement->query({db::DbValue::text(std::string(session_id))}));
  std::vector<ArtifactPurposeEntry> out;
  for (;;) {
    HADREL_REPOS_TRY(row, statement->next_row());
    if (!row) break;
    HADREL_REPOS_TRY(path, row_get_string_by_name(*row, "path"));
    HADREL_REPOS_TRY(logical_path, row_get_opt_string_by_name(*row, "logical_path"));
    HADREL_REPOS_TRY(word, row_get_string_by_name(*row, "artifact_purpose"));
    const auto purpose = types::parse_artifact_purpose(word);
    if (!purpose) continue;
    out.push_back({logical_path && !logical_path->empty() ? std::move(*logical_path) : std::move(path), *purpose});
  }
  return out;
}

}  // namespace hadrel::repos
