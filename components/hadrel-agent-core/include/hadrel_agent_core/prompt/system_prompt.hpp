// Assembly of a run's system prompt for one model request: the constitution,
// the run context and the turn state are registered beside the product
// sections; the stable and run tiers become the system text and the turn tier
// the "dynamic" internal-context block. Pure apart from reading
// HADREL_PLANNING_CONTEXT_PLACEMENT; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/prompt/request_manifest.hpp>
#include <hadrel_agent_core/prompt/section_registry.hpp>

namespace hadrel::agent_core {

inline constexpr const char* kPlanningContextPlacementEnv = "HADREL_PLANNING_CONTEXT_PLACEMENT";
inline constexpr std::string_view kConstitutionSectionId = "core.constitution";
inline constexpr std::string_view kRunContextSectionId = "host.run-context";
inline constexpr std::string_view kTurnStateSectionId = "runtime.turn-state";

struct PromptScene {
  std::string tag;
  std::string body;
  std::string guidance;
};

// The run's facts for one request. Optional texts that are blank count as absent.
struct PromptInput {
  std::string run_started_at;
  std::string work_dir;
  std::string mode;  // "plan" selects plan mode
  std::string workbench;
  std::string permission;
  std::string sandbox;
  std::string shell_runtime;
  std::vector<std::string> notices;
  std::string language;
  std::optional<std::string> user_profile;
  std::optional<std::string> memory;
  std::optional<std::string> project;
  std::optional<std::string> checkpoint;
  std::optional<std::string> notes;
  std::optional<std::string> goal;
  std::optional<std::string> todos;
  std::optional<std::string> tasks;
  std::optional<std::string> workspace;
  std::optional<std::string> knowledge;
  std::optional<std::string> browser;
  std::optional<PromptScene> scene;
  std::optional<std::string> turn_state_extra;
  std::optional<std::string> run_context_extra;
  std::optional<std::string> turn_state_lead;
  bool multi_agent_note = false;
  bool planning_reminder = false;
  bool detailed_planning_discipline = false;
  bool concise = false;
};

struct AssembledSystemPrompt {
  std::string system_text;
  std::string dynamic_block;
  std::vector<PromptSectionSummary> sections;
  std::vector<RequestComponent> system_components;
  std::vector<RequestComponent> dynamic_components;
};

// "<tag>\n<trimmed text without closing tags>\n</tag>"; empty for a blank text.
std::string wrap_in_tag(std::string_view tag, std::string_view text);

// Prompt language of an interface language tag: zh 0, cht 1, en 2, es 3, ja 4, ko 5; else 0.
std::size_t prompt_language_index(std::string_view language_tag);

// True when the value, trimmed, is exactly "tail"; an absent or non-UTF-8 value is false.
bool planning_context_tail(std::optional<std::string_view> placement);

// Reads the placement switch and assembles. `delivered` names the turn-state
// blocks ("checkpoint", "notes", "tasks", "todos") the caller sends otherwise.
AssembledSystemPrompt assemble_system_prompt(const PromptInput& input, std::span<const std::string> delivered,
                                             PromptSectionRegistry registry);
// The same with the placement given.
AssembledSystemPrompt assemble_system_prompt_with(const PromptInput& input, std::span<const std::string> delivered,
                                                  PromptSectionRegistry registry, bool planning_tail);

// The cross-session memory block of the run context, when the memory layer
// provides a renderer; none in this build, so the run context writes its own
// header line before the memory text.
std::optional<std::string> render_memory_context(std::string_view memory);

}  // namespace hadrel::agent_core
