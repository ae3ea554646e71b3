// Path texts of delivered files: the comparison key that makes "C:\a/b" and
// "c:/a\b" one path, the run's de-duplicated path lists, the placeholders a
// model writes for its roots, and where a required target may lie.
// Pure functions on texts, except DeliveredPathList (safe for concurrent use).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_delivery {

// Trimmed, "\" as "/", a leading drive letter lower-cased.
std::string delivered_path_key(std::string_view path);

// Texts added once per comparison key, in order of arrival.
class DeliveredPathList {
 public:
  // True when the path was new.
  bool add(std::string_view path);
  std::vector<std::string> paths() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::set<std::string> keys_;
};

// The paths that are valid UTF-8, as text.
std::vector<std::string> paths_as_text(const std::vector<std::filesystem::path>& paths);

// The roots the placeholders "<workspace>", "<app_data>" and "<home>" stand for; empty ones stay in the text.
struct PlaceholderRoots {
  std::string workspace;
  std::string app_data;
  std::string home;
};
std::string expand_path_placeholders(std::string path, const PlaceholderRoots& roots);

// Absolute and normalised against the workspace root; none when the path is excluded.
std::optional<std::string> resolve_delivered_path(std::string_view workspace_root, std::string_view path,
                                                  const std::set<std::string>& excluded);

// Where a required target may lie: under the workspace root and, for a bare file name, also under "outputs".
std::vector<std::string> required_target_locations(std::string_view workspace_root, std::string_view target);

}  // namespace hadrel::app::agent_delivery
