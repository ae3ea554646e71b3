#include <hadrel_lib/agent/run/attachment_read_tracking.hpp>

#include <array>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace attachment_read_detail {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kReadingTools = {"read_file", "doc_read", "pdf_read", "inspect_image", "ocr"};
constexpr std::array<std::string_view, 4> kWritingTools = {"write_file", "apply_edit", "file_convert", "office_patch"};

bool is_reading_tool(std::string_view tool_name) {
  const std::string lower = util::ascii_lower(tool_name);
  for (std::string_view name : kReadingTools) {
    if (lower == name) return true;
  }
  return false;
}

bool is_writing_tool(std::string_view tool_name) {
  for (std::string_view name : kWritingTools) {
    if (tool_name == name) return true;
  }
  return false;
}

fs::path resolved(std::string_view path, std::string_view work_dir) {
  fs::path p(path);
  if (p.is_relative() && !work_dir.empty()) p = fs::path(work_dir) / p;
  return p.lexically_normal();
}

// Equal as paths, or equal once both are canonical.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path ca = fs::weakly_canonical(a, ec_a);
  const fs::path cb = fs::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

std::vector<std::string> read_targets(std::string_view argument_text) {
  std::vector<std::string> targets;
  const auto arguments = nlohmann::json::parse(argument_text, nullptr, false);
  if (!arguments.is_object()) return targets;
  for (const char* name : {"path", "filePath", "file_path", "input"}) {
    auto found = arguments.find(name);
    if (found != arguments.end() && found->is_string()) targets.push_back(found->get<std::string>());
  }
  if (auto paths = arguments.find("paths"); paths != arguments.end() && paths->is_array()) {
    for (const auto& entry : *paths) {
      if (entry.is_string()) targets.push_back(entry.get<std::string>());
    }
  }
  return targets;
}

bool reads_attachment(const RegularTaskState& state, std::string_view argument_text) {
  for (const std::string& target : read_targets(argument_text)) {
    const fs::path path = resolved(target, state.run.work_dir);
    for (const std::string& attachment : state.follow_ups.attachment_paths) {
      if (same_path(path, resolved(attachment, state.run.work_dir))) return true;
    }
  }
  return false;
}

bool writes_delivery(const RegularTaskState& state, const std::string& output) {
  if (output == "outputs" || output.starts_with("outputs/") || output.find("/outputs/") != std::string::npos) return true;
  const std::string target = resolved(output, state.run.work_dir).generic_string();
  for (const std::string& attachment : state.follow_ups.attachment_paths) {
    if (agent_core::path_has_prefix(resolved(attachment, state.run.work_dir).generic_string(), target)) return true;
  }
  return false;
}

std::string attachment_note(const std::vector<std::string>& attachments) {
  std::string note(kAttachmentFirstNote);
  std::set<std::string> listed;
  for (const std::string& path : attachments) {
    if (listed.insert(path).second) note += "\n- " + path;
  }
  return note;
}

}  // namespace attachment_read_detail

void track_attachment_read(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text) {
  using namespace attachment_read_detail;
  FollowUpFacts& facts = state.follow_ups;
  if (facts.attachment_paths.empty() || facts.attachment_read) return;
  if (is_reading_tool(tool_name)) {
    if (reads_attachment(state, argument_text)) facts.attachment_read = true;
    return;
  }
  if (facts.attachment_note_given || !is_writing_tool(tool_name)) return;
  auto output = call_output_path(tool_name, argument_text);
  if (!output || !writes_delivery(state, *output)) return;
  facts.attachment_note_given = true;
  state.system_notes.push_back(attachment_note(facts.attachment_paths));
}

}  // namespace hadrel::app::agent_run
