#include <hadrel_agent_core/tools_policy/non_content_text.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/tools_policy/tool_call_markup.hpp>

namespace hadrel::agent_core {

bool is_non_content_text(std::string_view text) {
  return contains_tool_call_markup(text) || is_internal_context_only(text);
}

}  // namespace hadrel::agent_core
