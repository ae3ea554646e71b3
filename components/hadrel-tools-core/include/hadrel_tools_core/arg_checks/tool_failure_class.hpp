// What the dispatch pipeline's lifecycle hooks and failure records keep of a
// tool output: its texts, its error flag and the text of its error class.
#pragma once

#include <optional>
#include <string>

#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::tools_core {

struct ToolFailureFacts {
  std::string text;
  std::optional<std::string> extra_text;
  bool is_error = false;
  std::string error_class;  // "execution", "schema", "resource", "kernel_policy" or empty
  bool operator==(const ToolFailureFacts&) const = default;
};

ToolFailureFacts tool_failure_class_text(const ToolOutput& output);

}  // namespace hadrel::tools_core
