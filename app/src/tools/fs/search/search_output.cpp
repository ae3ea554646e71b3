#include <hadrel_lib/tools/fs/search/search_output.hpp>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <hadrel_agent_core/context/turn_utils.hpp>
#include <hadrel_util/staged_publication.hpp>

namespace hadrel::app::tools_fs {

namespace search_output_detail {

// The call id comes from the model's provider: only name-safe bytes reach the
// file name, so an id such as "../x" cannot move the spill out of its directory.
std::string safe_call_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += safe ? c : '_';
  }
  return out;
}

}  // namespace search_output_detail

std::string spill_search_output(const tools_core::ToolContext& context, std::string_view prefix,
                                std::string_view full_text, std::string_view shown_text) {
  if (shown_text.size() >= full_text.size() && shown_text.find("已截断") == std::string_view::npos &&
      shown_text.find("省略") == std::string_view::npos) {
    return std::string(shown_text);
  }
  namespace fs = std::filesystem;
  const fs::path dir = agent_core::session_dir_under(context.session_files_dir, context.session_id) / "tool-outputs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::string(shown_text);
  const std::string name = context.tool_call_id.empty() ? fmt::format("{}-spill.txt", prefix)
                                                        : fmt::format("{}-{}.txt", prefix, search_output_detail::safe_call_id(context.tool_call_id));
  const fs::path file = dir / name;
  if (auto written = util::write_file_atomic(file, full_text); !written) return std::string(shown_text);
  return fmt::format("{}\n\n[full output spilled to {} — use read_file with lineStart/lineEnd]", shown_text, file.string());
}

}  // namespace hadrel::app::tools_fs
