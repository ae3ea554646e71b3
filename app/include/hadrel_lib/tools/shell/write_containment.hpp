// The write containment of a foreground command: the directories it is meant
// to write into are scanned before and after it runs; what is new or changed
// becomes the result's produced-file candidates, skipped parts are reported
// in one line each, and presentations among the produced files that hold an
// archive part twice are repaired in place. Nothing here fails the command.
// Blocks on the file system: callers run it on the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <hadrel_tools_core/artifacts/write_root_scan.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::shell_tool {

struct ContainmentError {
  std::string code;  // "SANDBOX_CONTAINMENT"
  std::string root;
};

struct ContainmentBaseline {
  enum class Kind { none, failed, scanned } kind = Kind::none;
  std::string code;    // for `failed`
  std::string detail;  // for `failed`
  std::vector<std::string> roots;
  tools_core::WriteScan before;
};

tools_core::WriteScanLimits containment_scan_limits();

// The work directory's "outputs" folder and, when it differs, the sub-agent isolation directory.
std::vector<std::string> command_write_roots(const tools_core::ToolContext& context);

std::expected<std::vector<std::string>, ContainmentError> resolve_write_roots(const std::vector<std::string>& roots,
                                                                              const tools_core::ToolContext& context);

ContainmentBaseline prepare_containment(const std::vector<std::string>& roots, const tools_core::ToolContext& context);

// `ended` is false for a command handed over to a background job, which may still write.
tools_core::ToolOutput finish_command_output(tools_core::ToolOutput result, const ContainmentBaseline& baseline,
                                             bool ended);

// The presentation note for a candidate, or none when there was nothing to do.
std::optional<std::string> repair_presentation(const std::string& path);

}  // namespace hadrel::app::shell_tool
