#include <hadrel_lib/tools/shell/write_containment.hpp>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/delivery/archive_parts.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_util/jail_dir.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

namespace write_containment_detail {

namespace fs = std::filesystem;

std::string slash_lower(std::string_view path) {
  std::string out = util::ascii_lower(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string_view reason_of(std::string_view code) {
  if (code == "io") return "无法替换原文件";
  if (code == "zip64") return "ZIP64";
  if (code == "method") return "含无法照搬的压缩方式";
  if (code == "encrypted") return "文件已加密";
  if (code == "malformed") return "压缩包目录与本地头部不一致";
  return "无法安全改写";
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// Replaces the file through a temporary sibling; a failed rename falls back to
// moving the original aside first, and every failure puts the original back.
bool replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".tolvane-zip-tmp";
  const fs::path backup = path.string() + ".tolvane-zip-bak";
  std::error_code ec;
  if (!write_file(tmp, bytes)) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, path, ec);
  if (!ec) return true;
  fs::remove(backup, ec);
  bool backed_up = false;
  fs::rename(path, backup, ec);
  if (!ec) {
    backed_up = true;
    fs::rename(tmp, path, ec);
    if (!ec) {
      fs::remove(backup, ec);
      return true;
    }
  }
  if (backed_up) fs::rename(backup, path, ec);
  fs::remove(tmp, ec);
  return false;
}

void add_line_once(std::string& text, const std::string& line) {
  if (text.find(line) != std::string::npos) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
}

bool inside(std::string_view path, std::string_view part) {
  return path.size() > part.size() && path.starts_with(part) && path[part.size()] == '/';
}

}  // namespace write_containment_detail

tools_core::WriteScanLimits containment_scan_limits() { return tools_core::WriteScanLimits{}; }

std::vector<std::string> command_write_roots(const tools_core::ToolContext& context) {
  using namespace write_containment_detail;
  std::vector<std::string> roots{(fs::path(context.work_dir) / "outputs").string()};
  if (context.isolated_write_dir && slash_lower(*context.isolated_write_dir) != slash_lower(roots.front())) {
    roots.push_back(*context.isolated_write_dir);
  }
  return roots;
}

std::expected<std::vector<std::string>, ContainmentError> resolve_write_roots(const std::vector<std::string>& roots,
                                                                              const tools_core::ToolContext& context) {
  std::vector<std::string> resolved;
  for (const std::string& root : roots) {
    auto path = tools_core::resolve_tool_path(context, root, tools_core::ToolPathMode::write);
    if (!path) return std::unexpected(ContainmentError{"SANDBOX_CONTAINMENT", root});
    resolved.push_back(std::move(*path));
  }
  return resolved;
}

ContainmentBaseline prepare_containment(const std::vector<std::string>& roots, const tools_core::ToolContext& context) {
  ContainmentBaseline baseline;
  auto resolved = resolve_write_roots(roots, context);
  if (!resolved) {
    baseline.kind = ContainmentBaseline::Kind::failed;
    baseline.code = resolved.error().code;
    baseline.detail = resolved.error().root;
    return baseline;
  }
  auto scan = tools_core::scan_write_roots(*resolved, containment_scan_limits());
  if (!scan) {
    baseline.kind = ContainmentBaseline::Kind::failed;
    baseline.code = scan.error().code;
    baseline.detail = scan.error().detail;
    return baseline;
  }
  baseline.kind = ContainmentBaseline::Kind::scanned;
  baseline.roots = std::move(*resolved);
  baseline.before = std::move(*scan);
  return baseline;
}

std::optional<std::string> repair_presentation(const std::string& path) {
  using namespace write_containment_detail;
  struct stat st {};
  // lstat: a file swapped for a link since the scan is left alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > util::kJailReadLimit) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return std::nullopt;
  const agent_runtime::ArchiveMerge merge = agent_runtime::merge_duplicate_archive_parts(bytes);
  std::string code;
  if (merge.kind == agent_runtime::ArchiveMerge::Kind::unchanged) return std::nullopt;
  if (merge.kind == agent_runtime::ArchiveMerge::Kind::failed) code = merge.code;
  if (code.empty() && !replace_file(path, merge.bytes)) code = "io";
  if (!code.empty()) return fmt::format("演示文稿存在同名压缩部件，未能安全收成一份（{}）：{}", reason_of(code), path);
  return "演示文稿存在同名压缩部件，已收成一份并保留后写入的内容：" + path;
}

tools_core::ToolOutput finish_command_output(tools_core::ToolOutput result, const ContainmentBaseline& baseline,
                                             bool ended) {
  using namespace write_containment_detail;
  if (baseline.kind == ContainmentBaseline::Kind::none) return result;
  std::vector<tools_core::WriteScanNote> notes;
  std::vector<tools_core::WriteScanEntry> candidates;
  if (baseline.kind == ContainmentBaseline::Kind::failed) {
    notes.push_back({baseline.code, baseline.detail});
  } else if (auto after = tools_core::scan_write_roots(baseline.roots, containment_scan_limits())) {
    notes = after->notes;
    bool stopped_early = false;
    for (const auto& note : notes) stopped_early = stopped_early || note.code == "ENTRY_CAP" || note.code == "DEADLINE";
    if (!stopped_early) {
      for (auto& entry : tools_core::changed_entries(baseline.before, *after)) {
        bool skipped = false;
        for (const auto& note : notes) skipped = skipped || entry.path == note.detail || inside(entry.path, note.detail);
        if (!skipped) candidates.push_back(std::move(entry));
      }
    }
  } else {
    notes.push_back({after.error().code, after.error().detail});
  }
  std::vector<std::string> presentation_notes;
  if (ended) {
    for (const auto& candidate : candidates) {
      if (!agent_runtime::is_pptx_path(candidate.path)) continue;
      if (auto note = repair_presentation(candidate.path)) presentation_notes.push_back(std::move(*note));
    }
  }
  for (const auto& note : notes) {
    add_line_once(result.text,
                  fmt::format("[产物扫描] 已跳过部分文件或子树（{}）：{}。其它候选仍会登记，不会因此判定交付失败。", note.code, note.detail));
  }
  for (const auto& note : presentation_notes) add_line_once(result.text, note);
  for (const auto& note : notes) {
    result.artifacts.push_back({{"skipped", true}, {"scope", note.code}, {"reason", note.detail}});
  }
  for (const auto& candidate : candidates) {
    nlohmann::json artifact = {{"path", candidate.path}, {"size", candidate.size}};
    if (candidate.sha256) artifact["sha256"] = *candidate.sha256;
    result.artifacts.push_back(std::move(artifact));
  }
  return result;
}

}  // namespace hadrel::app::shell_tool
