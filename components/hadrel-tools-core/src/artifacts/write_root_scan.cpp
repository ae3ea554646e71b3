#include <hadrel_tools_core/artifacts/write_root_scan.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <sys/stat.h>

#include <hadrel_util/digest.hpp>

namespace hadrel::tools_core {

namespace write_root_scan_detail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ScanState {
  const WriteScanLimits& limits;
  const std::function<Clock::time_point()>& now;
  Clock::time_point deadline;
  WriteScan scan;
  std::size_t seen = 0;
  std::uint64_t hashed = 0;
  bool stopped = false;
  bool candidates_capped = false;
};

void note(ScanState& state, std::string code, std::string detail) {
  state.scan.notes.push_back(WriteScanNote{std::move(code), std::move(detail)});
}

bool out_of_budget(ScanState& state, const fs::path& at) {
  if (state.now() < state.deadline) return false;
  note(state, "DEADLINE", at.string());
  state.stopped = true;
  return true;
}

void add_file(ScanState& state, const fs::path& path, const struct stat& st) {
  if (state.scan.entries.size() >= state.limits.max_candidates) {
    if (!state.candidates_capped) note(state, "ARTIFACT_CAP", path.string());
    state.candidates_capped = true;
    return;
  }
  WriteScanEntry entry;
  entry.path = path.string();
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (entry.size > state.limits.max_file_hash_bytes || state.hashed + entry.size > state.limits.max_total_hash_bytes) {
    note(state, "HASH_BYTES_CAP", entry.path);
  } else if (auto digest = util::sha256_file_hex(path)) {
    state.hashed += entry.size;
    entry.sha256 = std::move(*digest);
  } else {
    note(state, "FILE_OPEN_IO", entry.path);
    return;
  }
  state.scan.entries.push_back(std::move(entry));
}

void walk(ScanState& state, const fs::path& dir, std::uint32_t depth) {
  if (depth > state.limits.max_depth) {
    note(state, "DEPTH_CAP", dir.string());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    note(state, "READ_DIR_IO", dir.string());
    return;
  }
  std::vector<fs::path> children;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) children.push_back(it->path());
  if (ec) note(state, "READ_DIR_IO", dir.string());
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) {
    if (state.stopped || out_of_budget(state, child)) return;
    if (++state.seen > state.limits.max_entries) {
      note(state, "ENTRY_CAP", child.string());
      state.stopped = true;
      return;
    }
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      note(state, "METADATA_IO", child.string());
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      note(state, "LINK_UNCERTAIN", child.string());
    } else if (S_ISDIR(st.st_mode)) {
      walk(state, child, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      add_file(state, child, st);
    }
  }
}

}  // namespace write_root_scan_detail

std::expected<WriteScan, WriteScanError> scan_write_roots(const std::vector<std::string>& roots,
                                                          const WriteScanLimits& limits,
                                                          const std::function<std::chrono::steady_clock::time_point()>& now) {
  using namespace write_root_scan_detail;
  if (roots.size() > limits.max_roots) {
    return std::unexpected(WriteScanError{"ROOT_CAP", std::to_string(roots.size()) + " roots"});
  }
  ScanState state{limits, now, now() + limits.budget_seconds + limits.budget_nanos, {}};
  for (const std::string& root : roots) {
    if (state.stopped) break;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // nothing written there yet
      return std::unexpected(WriteScanError{"ROOT_IO", root});
    }
    if (!S_ISDIR(st.st_mode)) {
      note(state, "ROOT_NOT_DIRECTORY", root);
      continue;
    }
    walk(state, root, 0);
  }
  std::sort(state.scan.entries.begin(), state.scan.entries.end(),
            [](const WriteScanEntry& a, const WriteScanEntry& b) { return a.path < b.path; });
  return std::move(state.scan);
}

std::vector<WriteScanEntry> changed_entries(const WriteScan& before, const WriteScan& after) {
  std::map<std::string_view, const WriteScanEntry*> earlier;
  for (const WriteScanEntry& entry : before.entries) earlier.emplace(entry.path, &entry);
  std::vector<WriteScanEntry> changed;
  for (const WriteScanEntry& entry : after.entries) {
    auto it = earlier.find(entry.path);
    if (it == earlier.end() || !(*it->second == entry)) changed.push_back(entry);
  }
  return changed;
}

ArtifactBaseline artifact_baseline_scan(const std::vector<std::string>& roots, const WriteScanLimits& limits,
                                        const std::optional<std::string>& sandbox_root) {
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    if (sandbox_root) {
      const auto relative = std::filesystem::path(root).lexically_normal().lexically_relative(
          std::filesystem::path(*sandbox_root).lexically_normal());
      if (relative.empty() || *relative.begin() == "..") continue;
    }
    kept.push_back(root);
  }
  ArtifactBaseline baseline;
  auto scanned = scan_write_roots(kept, limits);
  if (!scanned) {
    baseline.complete = false;
    baseline.scan.notes.push_back(WriteScanNote{scanned.error().code, scanned.error().detail});
    return baseline;
  }
  baseline.scan = std::move(*scanned);
  for (const auto& note : baseline.scan.notes) {
    // A left-out digest still saw its file; the other limits stop seeing files.
    if (note.code == "DEADLINE" || note.code == "ARTIFACT_CAP" || note.code == "DEPTH_CAP" || note.code == "ENTRY_CAP") {
      baseline.complete = false;
    }
  }
  return baseline;
}

}  // namespace hadrel::tools_core
