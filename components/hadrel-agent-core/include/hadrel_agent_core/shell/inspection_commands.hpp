// Three small classifiers shared across the agent: whether a shell command
// only inspects, whether a tool call is bookkeeping rather than work, and
// which office document kind a script path or command belongs to. Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace hadrel::agent_core {

bool is_inspection_command(std::string_view command);
bool is_bookkeeping_tool(std::string_view name);

enum class OfficeSkillKind : std::uint8_t { docx = 0, xlsx = 1, pptx = 2, pdf = 3, none = 255 };
OfficeSkillKind office_skill_kind(std::string_view text);

}  // namespace hadrel::agent_core
