// What the run produced: the delivery list of the current turn (each
// delivered path with a manifest of its files: relative path, size and
// SHA-256, hashed within a budget) and the run's shared artifact list,
// updated from the artifact scan results that tools return.
//
// The run-shared records (hash cache, artifact list) are safe for concurrent
// use, each behind its own short lock; hashing happens outside the locks.
// record_delivery blocks on the file system: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_util/jail_dir.hpp>

namespace hadrel::app::agent_run {

struct DeliveredFile {
  std::string path;  // relative, normalised
  std::optional<std::string> sha256;
  bool not_hashed = false;  // skipped for the budget, the deadline or a read failure
  std::uint64_t size = 0;
  bool operator==(const DeliveredFile&) const = default;
};

struct DeliveryEntry {
  std::string path;  // relative to the run's base directory
  std::string kind;
  std::vector<DeliveredFile> files;
};

// Sizes and digests already taken in this run, by relative path.
struct DeliveryHashCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::uint64_t, std::string>> known;
};

struct DeliveryRunContext {
  std::string base_dir;
  std::shared_ptr<const util::JailDir> jail;  // the run's confinement root, if any
  std::shared_ptr<DeliveryHashCache> hash_cache = std::make_shared<DeliveryHashCache>();
  // The run's registry of delivered paths; empty when the run keeps none.
  std::function<void(const std::string&)> register_delivered_path;
  std::uint64_t hash_budget_bytes = 268'435'456;
  std::chrono::milliseconds hash_deadline = std::chrono::seconds(10);
};

// Byte-equal texts are equal; otherwise component by component ("a//b" is
// "a/b"), with a leading "/" on both or neither.
bool path_equals(std::string_view a, std::string_view b);

// Adds the delivery of `path` (absolute under the base directory, or relative
// to it) unless it lies outside, has no deliverable kind or is listed already.
void record_delivery(std::vector<DeliveryEntry>& list, const DeliveryRunContext& context, std::string_view path);

// --- Artifact scan results ---

struct ArtifactWritten {
  std::string path;
  std::string title;
  std::string summary;
};
struct ArtifactSkipped {
  std::string scope;
  std::string reason;
};
struct ArtifactDeleted {
  std::string path;
};
using ArtifactScanResult = std::variant<ArtifactWritten, ArtifactSkipped, ArtifactDeleted>;

struct ArtifactEntry {
  std::string path;
  std::string title;
  std::string summary;
  nlohmann::json registration;
  std::uint8_t kind = 2;
};

struct RunArtifactList {
  std::mutex mutex;
  std::vector<ArtifactEntry> entries;
};

// The services the scan reaches: the artifact registry and the file-safety
// registry of the run. An empty registrar answers NOT_AVAILABLE_IN_BUILD.
struct ArtifactScanServices {
  std::function<std::expected<nlohmann::json, std::string>(const tools_core::ToolContext&, const std::string& path)>
      register_artifact;
  std::function<void(const std::string& absolute_path)> forget_file_safety_path;
};

// Written results are registered and listed (kind 2), deleted ones removed,
// skipped ones only logged. True when any entry changed; a registry error
// stops at that result (the earlier ones stay applied).
std::expected<bool, std::string> apply_artifact_scan(const tools_core::ToolContext& context, RunArtifactList& artifacts,
                                                     const ArtifactScanServices& services,
                                                     const std::vector<ArtifactScanResult>& results);

}  // namespace hadrel::app::agent_run
