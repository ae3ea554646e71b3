// Original-file baselines: before the agent first changes a user's file in a
// session, a byte-exact copy ("original.bin") and a small JSON record
// ("record.json") are kept under <base>/file-baselines/<sha(session)>/<sha(target)>/.
// The copy is durable before the record exists, and an entry is never
// overwritten. All operations block on the file system: run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/jail_dir.hpp>
#include <hadrel_util/write_locks.hpp>

namespace hadrel::util {

// Largest file a baseline copies (128 MiB).
inline constexpr std::uint64_t kBaselineFileLimit = 134'217'728;
// Most original-file bytes one session may hold (512 MiB).
inline constexpr std::uint64_t kBaselineSessionLimit = 536'870'912;
inline constexpr std::uint64_t kNoSnapshotLimit = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::string_view kBaselineDirName = "file-baselines";
inline constexpr std::string_view kBaselineCopyName = "original.bin";
inline constexpr std::string_view kBaselineRecordName = "record.json";

// A failure of the protected-file layer. `message` is the full text shown to
// callers and the model; `code` is its leading code ("FILE_BASELINE_LIMIT", ...)
// or empty for texts that carry none (lock and path texts passed through).
struct BaselineError {
  std::string code;
  std::string message;

  // Takes the code from a leading "UPPER_SNAKE: " of the message, if any.
  static BaselineError from_text(std::string message);
};

template <class T>
using BaselineResult = std::expected<T, BaselineError>;

// The record of one baseline (record.json).
struct FileBaselineRecord {
  std::uint32_t version = 1;
  std::string session;
  std::string target;  // canonical target path, or jail display path
  std::string baseline_sha256;
  std::uint64_t size_bytes = 0;
  std::int64_t created_at = 0;
  std::optional<std::string> token;
  std::optional<std::string> expected_sha256;  // digest at prepare time, or "missing"
  std::optional<std::int64_t> prepared_at;

  bool operator==(const FileBaselineRecord&) const = default;
};

// Compact JSON with the keys in their fixed order; fails when the target (or
// another text) is not valid UTF-8.
BaselineResult<std::string> baseline_record_to_json(const FileBaselineRecord& record);
// Accepts the keys in any order (unknown keys ignored) or the nine values as an
// array; refuses missing required and duplicate keys, naming the key.
BaselineResult<FileBaselineRecord> baseline_record_from_json(std::string_view text);

// The baselines of one session. A plain value; touches nothing on disk.
// Thread-safety: immutable after construction, safe for concurrent use.
struct FileBaselineStore {
  std::filesystem::path root;  // <base>/file-baselines
  std::string session;
};

// What `snapshot_file` saw: digest, bytes and the file's stamp.
struct FileSnapshot {
  std::string sha256;
  std::uint64_t bytes = 0;
  FileStamp stamp;
};

// Entry directory of a jailed target and the display path it is keyed by.
struct JailBaselineEntry {
  std::filesystem::path entry_dir;
  std::string display_path;
};

FileBaselineStore open_baseline_store(const std::filesystem::path& base_dir, std::string session);
BaselineResult<void> ensure_baseline_dirs(const FileBaselineStore& store);
std::filesystem::path baseline_session_dir(const FileBaselineStore& store);
BaselineResult<std::filesystem::path> baseline_entry_dir(const FileBaselineStore& store,
                                                         const std::filesystem::path& target);
BaselineResult<JailBaselineEntry> baseline_entry_dir_in_jail(const FileBaselineStore& store, const JailDir& jail,
                                                             std::string_view path);

// Reads `path` once (links followed), hashing it and copying it to `copy_fd`
// when that is >= 0, and proves the file did not change meanwhile.
BaselineResult<FileSnapshot> snapshot_file(const std::filesystem::path& path, int copy_fd, std::uint64_t limit);

// Publishes record.json atomically (temporary file, flush, rename, directory flush).
BaselineResult<void> write_baseline_record(const std::filesystem::path& entry_dir, const FileBaselineRecord& record);

BaselineResult<FileBaselineRecord> load_baseline_record(const FileBaselineStore& store,
                                                        const std::filesystem::path& target);
BaselineResult<FileBaselineRecord> load_baseline_record_in_jail(const FileBaselineStore& store, const JailDir& jail,
                                                                std::string_view path);

// New or existing record; the first original of a session stays. The callers
// below serialise creations of a session; these two take no lock.
BaselineResult<FileBaselineRecord> create_baseline(const FileBaselineStore& store,
                                                   const std::filesystem::path& target);
BaselineResult<FileBaselineRecord> create_baseline_in_jail(const FileBaselineStore& store, const JailDir& jail,
                                                           std::string_view path);

// Under the session lock. A caller that also holds the target's file lock must
// have taken it first.
BaselineResult<void> create_baseline_locked(const FileBaselineStore& store, const std::filesystem::path& target);
BaselineResult<void> create_baseline_in_jail_locked(const FileBaselineStore& store, const JailDir& jail,
                                                    std::string_view path);

// Takes the session lock of the store (keyed by the canonical session directory).
BaselineResult<PathWriteGuard> acquire_baseline_session_lock(const FileBaselineStore& store);

}  // namespace hadrel::util
