// The delivery candidates a tool call announces before it runs: the file a
// `write_file` writes as a deliverable or under "outputs", the output of a
// document `file_convert`, and the office kind of a creation script (a
// `run_command` of one, or a `use_skill` of a skill whose reference path is
// one). Paths are taken only when they stay inside the workspace without
// passing through a link.
// Runs on the run's task (REQUIRES external synchronization of the task state).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::tools_core {
struct ToolContext;
}
namespace hadrel::app::agent_run {
struct RegularTaskState;
}

namespace hadrel::app::agent_delivery {

// A path inside the workspace: absolute and relative to the workspace root.
struct WorkspacePath {
  std::string absolute;
  std::filesystem::path relative;
};

// The path as the run's sandbox lets it be written, refused when it leaves
// the workspace root or reaches it through a symbolic link; the refusal text.
std::expected<WorkspacePath, std::string> workspace_delivery_path(const tools_core::ToolContext& context,
                                                                  std::string_view path);

// "pptx", "docx" or "xlsx" for a command running create_pptx.py, create_docx.py or create_xlsx.py.
std::optional<std::string> creation_script_kind_of(std::string_view command);

struct CallCandidates {
  std::vector<std::string> paths;         // as the call names them
  std::vector<std::string> office_kinds;
  bool outputs_only = false;  // the paths count only inside the workspace's outputs folder
};

// What the call would register; `skill_kind` answers for a skill's creation script.
CallCandidates call_delivery_candidates(
    std::string_view tool_name, std::string_view argument_text, const nlohmann::json& arguments,
    const std::function<std::optional<std::string>(std::string_view)>& skill_kind);

// Registers the call's candidates with the run's delivery state (none without one).
void register_call_candidates(agent_run::RegularTaskState& state, std::string_view tool_name,
                              std::string_view argument_text, const nlohmann::json& arguments);

}  // namespace hadrel::app::agent_delivery
