// The index of artifacts (`artifacts`) and their revisions (`artifact_versions`):
// every change of an artifact's content becomes a new revision whose bytes are
// kept as an immutable snapshot file (artifact_snapshot_files.hpp); the
// `artifacts` row is the projection of the current revision.
//
// Stateless functions over a caller-owned connection; every call blocks on SQL
// and on the file system, so asynchronous callers run them on the blocking
// pool. Writers stay consistent through transactions and a compare-and-set on
// the revision, digest and path in the reuse path.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/artifact_record.hpp>
#include <hadrel_types/artifact_listing.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// One row of a path lookup.
struct ArtifactPathMatch {
  std::string id;
  std::optional<std::string> run_id;
  std::string path;
  std::optional<std::string> logical_path;
  std::int64_t revision = 0;
  std::optional<std::string> content_sha256;
  std::int64_t created_at = 0;
  std::optional<std::string> artifact_purpose;  // as stored, unparsed
};

// What a recording did. The caller treats the artifact as updated when either
// flag is set.
struct ArtifactRecordOutcome {
  ArtifactRecord record;
  bool changed = false;          // a new revision or an unversioned row was written
  bool purpose_changed = false;  // a purpose was given and differs from the stored one
};

struct ArtifactPurposeEntry {
  std::string path;
  types::ArtifactPurpose purpose;
};

// Oldest first, classified as one list.
db::DbResult<std::vector<ArtifactRecord>> list_session_artifacts(db::DbConnection& conn, std::string_view session_id);
// In the engine's order; callers that need an order sort themselves.
db::DbResult<std::vector<ArtifactRecord>> list_run_artifacts(db::DbConnection& conn, std::string_view session_id,
                                                             std::string_view run_id);

// Plain mode: reads the artifact's file by path (record.path). Unchanged
// content keeps the revision; changed content becomes the next revision; a
// file that is gone resolves to the stored latest revision when its snapshot
// verifies, or is recorded unversioned when there is none.
db::DbResult<ArtifactRecordOutcome> record_artifact_file(db::DbConnection& conn, ArtifactRecord record,
                                                         const std::filesystem::path& snapshot_root);

// Jailed mode: the caller has read the file's bytes through its confinement.
db::DbResult<ArtifactRecordOutcome> record_artifact_bytes(db::DbConnection& conn, ArtifactRecord record,
                                                          const std::filesystem::path& snapshot_root,
                                                          std::string_view bytes);

// Writes the row without a snapshot (revision stays 0, `path` is the file's own
// path); used when there is no content to snapshot and by the session fork.
db::DbResult<ArtifactRecord> upsert_artifact_unversioned(db::DbConnection& conn, ArtifactRecord record);

// The declared purposes of a session's artifacts, keyed by logical path (the
// stored path when there is none).
db::DbResult<std::vector<ArtifactPurposeEntry>> session_artifact_purposes(db::DbConnection& conn,
                                                                          std::string_view session_id);

// The session's rows whose normalised logical path (path when NULL) equals the
// normalised `path`, ordered by revision, then created_at; the last is the latest.
db::DbResult<std::vector<ArtifactPathMatch>> find_artifacts_by_path(db::DbConnection& conn,
                                                                    std::string_view session_id,
                                                                    std::string_view path);

}  // namespace hadrel::repos
