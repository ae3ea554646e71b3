#include <hadrel_tools_core/arg_checks/tool_failure_class.hpp>

namespace hadrel::tools_core {

ToolFailureFacts tool_failure_class_text(const ToolOutput& output) {
  return ToolFailureFacts{output.text, output.extra_text, output.is_error,
                          std::string(error_class_text(output.error_class))};
}

}  // namespace hadrel::tools_core
