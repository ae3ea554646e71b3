#include <hadrel_agent_core/tools_policy/tool_output_archive_path.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <hadrel_agent_core/tools_policy/output_projection.hpp>

namespace hadrel::agent_core {

bool tool_output_retrieval_enabled() {
  const char* value = std::getenv("HADREL_TOOL_OUTPUT_RETRIEVE");
  return tool_output_retrieve_enabled(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool is_tool_output_archive_path(std::string_view path, std::string_view archive_root, bool range_given) {
  namespace fs = std::filesystem;
  if (range_given || !tool_output_retrieval_enabled() || archive_root.empty()) return false;
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(fs::path(std::string(archive_root)), ec);
  if (ec) return false;
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  for (const fs::path& part : file) {
    if (part == "tool-outputs") return true;
  }
  return false;
}

}  // namespace hadrel::agent_core
