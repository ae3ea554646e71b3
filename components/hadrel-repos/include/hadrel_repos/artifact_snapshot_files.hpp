// Immutable snapshot files of artifact contents under a snapshot root: their
// names and places, writing them without ever changing published bytes,
// checking them against their SHA-256 digest, rebuilding a missing one,
// opening them for reading and removing those no artifact points to any more.
//
// Plain mode works on snapshot files by path; jailed mode goes through a jail
// opened on the root (no symbolic link followed, reads limited to 128 MiB).
// Stateless functions; every call blocks on the file system (and on SQL for
// the two that take a connection), so asynchronous callers run them on the
// blocking pool. A reader never sees a partly written snapshot.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/unique_fd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace hadrel::repos {

// Name of the directory below the root that holds every snapshot.
inline constexpr std::string_view kSnapshotVersionsDir = "versions";

// Keeps ASCII letters, digits, "-", "." and "_"; every other character (each
// non-ASCII character counts once) becomes "_". An empty id gives "artifact";
// an id of dots only gives as many "_", so the result never names "." or "..".
std::string safe_path_component(std::string_view id);

// "<root>/versions/<session>/<artifact>/r<revision>-<digest prefix>-<file name>":
// the digest prefix is its first 12 characters (the whole digest when shorter),
// the file name the last component of `artifact_path` made safe for any file
// system ("artifact" when nothing usable remains).
std::filesystem::path artifact_snapshot_path(const std::filesystem::path& artifact_path,
                                             const std::filesystem::path& root, std::string_view session_id,
                                             std::string_view artifact_id, std::int64_t revision,
                                             std::string_view digest);

// Plain mode: copies the artifact's file into a temporary file beside the
// snapshot, checks its digest, then renames it onto the snapshot path. A
// snapshot already holding the expected bytes is kept as it is.
db::DbStatus create_snapshot_from_file(const std::filesystem::path& artifact_file,
                                       const std::filesystem::path& snapshot_path, std::string_view expected_digest);

// Jailed mode: publishes `bytes` at artifact_snapshot_path(...) without ever
// replacing an existing file; an existing file with other bytes is a conflict.
// Returns the snapshot path.
db::DbResult<std::filesystem::path> write_artifact_snapshot(const std::filesystem::path& artifact_path,
                                                            const std::filesystem::path& root,
                                                            std::string_view session_id, std::string_view artifact_id,
                                                            std::int64_t revision, std::string_view digest,
                                                            std::string_view bytes);

// Hashes the stored snapshot; other bytes give invalid data "stored artifact
// snapshot digest mismatch". Open and read failures come back as they are.
util::IoResult<void> verify_artifact_snapshot(const std::filesystem::path& snapshot_path,
                                              const std::filesystem::path& root, std::string_view expected_digest,
                                              bool jailed);

// Opens a snapshot read-only after checking that its resolved path is a
// regular file below the resolved "<root>/versions" (else permission denied
// "invalid snapshot location").
util::IoResult<util::UniqueFd> open_artifact_snapshot(const std::filesystem::path& snapshot_path,
                                                      const std::filesystem::path& root);

// Plain mode: rebuilds a missing snapshot from the artifact's file. Directories
// below the root must be real directories ("invalid snapshot directory"); an
// existing snapshot is never replaced; the result is verified.
util::IoResult<void> restore_artifact_snapshot(const std::filesystem::path& artifact_file,
                                               const std::filesystem::path& snapshot_path,
                                               const std::filesystem::path& root, std::string_view expected_digest);

// Best effort: deletes the snapshot files of revisions below `current_revision`
// that lie under the root and that no `artifacts` row points to, directly or
// through links. Never fails; the `artifact_versions` rows stay.
void prune_superseded_snapshots(db::DbConnection& conn, std::string_view artifact_id,
                                std::int64_t current_revision, const std::filesystem::path& root,
                                bool jailed) noexcept;

// The resolved paths of every `artifacts` row that lie under the resolved root.
db::DbResult<std::unordered_set<std::string>> referenced_artifact_paths(db::DbConnection& conn,
                                                                        const std::filesystem::path& root);

// The absolute path with every symbolic link resolved; the path as given when
// that fails for any reason.
std::filesystem::path canonicalize_or_keep(const std::filesystem::path& path);

// True when `path` equals `prefix` or continues it, comparing whole components
// of the texts as given (nothing is resolved).
bool path_has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace hadrel::repos
