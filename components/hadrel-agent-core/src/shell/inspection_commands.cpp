#include <hadrel_agent_core/shell/inspection_commands.hpp>

#include <algorithm>
#include <array>
#include <string>


#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace inspection_detail {

constexpr std::array<std::string_view, 28> kWriteMarkers = {
    ".save(",     "imsave",    "imwrite",  "tofile(",   "write_bytes", "write_text", "savefig",     "os.remove",
    "os.unlink",  "os.rmdir",  "shutil.",  "rmtree",    "unlink(",     "to_csv",     "to_excel",    ".write(",
    "os.system",  "subprocess", "popen(",  " >",        " >>",         " | tee ",    "set-content", "out-file",
    "new-item",   "remove-item", "move-item", "copy-item"};
constexpr std::array<std::string_view, 4> kPythonInline = {"python -c", "python3 -c", "python.exe -c", "python3.exe -c"};
constexpr std::array<std::string_view, 10> kProbeMarkers = {"print(",  "im.size",         "im.mode",        "image.open",
                                                            "listdir", "glob.glob",       "os.path.exists", "os.path.getsize",
                                                            "os.stat", ".shape"};
constexpr std::array<std::string_view, 20> kInspectionHeads = {
    "ls",   "rg",   "fd",   "dir",   "cat",   "pwd",   "type",     "head",      "tail",        "file",
    "stat", "echo", "find", "grep",  "where", "which", "get-item", "test-path", "get-content", "get-childitem"};
constexpr std::array<std::string_view, 5> kInspectionPrefixes = {"python --version", "python3 --version", "git status",
                                                                 "git log", "git diff"};
constexpr std::array<std::string_view, 11> kBookkeepingTools = {
    "wait_for", "job_list", "job_output", "await_subagents", "get_subagent_status", "update_todos",
    "todo_write", "think", "reason", "finish", "remember"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace inspection_detail

bool is_inspection_command(std::string_view command) {
  using namespace inspection_detail;
  const std::string c = text_chars::unicode_lower(util::trim_unicode(command));
  if (c.empty()) return false;
  for (const std::string_view marker : kWriteMarkers) {
    if (!marker.empty() && contains(c, marker)) return false;
  }
  if (contains(c, "open(") && !contains(c, "image.open")) return false;
  for (const std::string_view inline_form : kPythonInline) {
    if (!contains(c, inline_form)) continue;
    for (const std::string_view marker : kProbeMarkers) {
      if (contains(c, marker)) return true;
    }
    break;
  }
  std::string_view first(c);
  const std::size_t space = first.find_first_of(" \t\n\r\f\v");
  if (space != std::string_view::npos) first = first.substr(0, space);
  while (!first.empty() && (first.front() == '"' || first.front() == '\'' || first.front() == '.')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == '"' || first.back() == '\'' || first.back() == '.')) first.remove_suffix(1);
  if (std::find(kInspectionHeads.begin(), kInspectionHeads.end(), first) != kInspectionHeads.end()) return true;
  if (c.size() < 7) return false;
  return std::any_of(kInspectionPrefixes.begin(), kInspectionPrefixes.end(),
                     [&c](std::string_view prefix) { return c.starts_with(prefix); });
}

bool is_bookkeeping_tool(std::string_view name) {
  using inspection_detail::kBookkeepingTools;
  return std::find(kBookkeepingTools.begin(), kBookkeepingTools.end(), name) != kBookkeepingTools.end();
}

OfficeSkillKind office_skill_kind(std::string_view text) {
  using inspection_detail::contains;
  std::string t = util::ascii_lower(text);
  std::replace(t.begin(), t.end(), '\\', '/');
  auto any = [&t](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&t](std::string_view part) { return contains(t, part); });
  };
  if (any({"office-pptx", "create_pptx.py", "audit_pptx.py", "validate_pptx.py"})) return OfficeSkillKind::pptx;
  if (any({"office-docx", "create_docx.py", "audit_docx.py"})) return OfficeSkillKind::docx;
  if (any({"office-xlsx", "create_xlsx.py"})) return OfficeSkillKind::xlsx;
  if (any({"office-pdf", "/pdf/"})) return OfficeSkillKind::pdf;
  return OfficeSkillKind::none;
}

}  // namespace hadrel::agent_core
