// A bounded scan of the directories a command may write into: every regular
// file below the roots with its size, modification time and digest, and the
// parts that had to be skipped (with a code saying why). Two scans, before and
// after a command, tell which files it produced or changed. Blocks on the file
// system: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::tools_core {

struct WriteScanLimits {
  std::size_t max_roots = 2;                         // "ROOT_CAP"
  std::uint32_t max_depth = 8;                       // "DEPTH_CAP"
  std::size_t max_entries = 4096;                    // "ENTRY_CAP"
  std::size_t max_candidates = 1024;                 // "ARTIFACT_CAP"
  std::uint64_t max_file_hash_bytes = 268'435'456;   // "HASH_BYTES_CAP"
  std::uint64_t max_total_hash_bytes = 268'435'456;  // "HASH_BYTES_CAP"
  std::chrono::seconds budget_seconds{10};           // "DEADLINE"
  std::chrono::nanoseconds budget_nanos{0};
};

struct WriteScanEntry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<std::string> sha256;  // none when the hash budget left it out
  bool operator==(const WriteScanEntry&) const = default;
};

// A part of a root that the scan skipped.
struct WriteScanNote {
  std::string code;
  std::string detail;  // the skipped path, or what was cut
};

struct WriteScan {
  std::vector<WriteScanEntry> entries;  // in path order
  std::vector<WriteScanNote> notes;
};

struct WriteScanError {
  std::string code;
  std::string detail;
};

// A root that does not exist yet holds nothing. `now` is the clock of the budget.
std::expected<WriteScan, WriteScanError> scan_write_roots(
    const std::vector<std::string>& roots, const WriteScanLimits& limits,
    const std::function<std::chrono::steady_clock::time_point()>& now = std::chrono::steady_clock::now);

// The files of the run's work directory before its tools ran. `complete` is
// false when the scan stopped at a limit before it had seen every file.
struct ArtifactBaseline {
  WriteScan scan;
  bool complete = true;
};

// The baseline scan of `roots`; with a sandbox root only the roots inside it
// are scanned. A scan error leaves an incomplete, empty baseline.
ArtifactBaseline artifact_baseline_scan(const std::vector<std::string>& roots, const WriteScanLimits& limits,
                                        const std::optional<std::string>& sandbox_root);

// The entries of `after` that are new or changed against `before`.
std::vector<WriteScanEntry> changed_entries(const WriteScan& before, const WriteScan& after);

}  // namespace hadrel::tools_core
