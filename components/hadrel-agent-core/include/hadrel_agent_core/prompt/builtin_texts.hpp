// The fixed texts the system prompt places: the constitution (full and
// concise), the workbench-mode texts and the plan-mode text in six languages
// (prompt language index 0 zh, 1 cht, 2 en, 3 es, 4 ja, 5 ko; any other index
// gives zh), the two forms of the planning discipline and the browser-scene
// guidance (Simplified Chinese for every language). Constants; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hadrel::agent_core {

enum class WorkbenchModeText : std::uint8_t { Writing, Design, Slides, General };

std::string_view constitution_text(std::size_t language_index, bool concise) noexcept;
std::string_view workbench_mode_text(WorkbenchModeText mode, std::size_t language_index) noexcept;
std::string_view plan_mode_text(std::size_t language_index) noexcept;
// The bullet form when `detailed`, else the paragraph form.
std::string_view planning_discipline_text(bool detailed) noexcept;
std::string_view browser_scene_guidance_text() noexcept;

}  // namespace hadrel::agent_core
