// The product guidance of one request: the run's agent composition turned
// into capability prompt sections (bundles whose tools are present and whose
// area applies), the OCR parameter-scope section, the local-calendar line and
// its context view. Pure; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <hadrel_agent_core/prompt/section_registry.hpp>

namespace hadrel::product_shell::plugins {
struct AgentComposition;
}  // namespace hadrel::product_shell::plugins

namespace hadrel::app::agent_context {

inline constexpr std::string_view kProductShellOwner = "product-shell";
inline constexpr std::string_view kOcrSectionId = "product.guidance.ocr";
inline constexpr std::uint32_t kOcrSectionOrder = 205;
inline constexpr std::string_view kInternalContextClose = "</hadrel_internal_context>";
inline constexpr std::string_view kLocalCalendarViewId = "run.local-calendar";

// Six texts by language index (0 zh-Hans, 1 zh-Hant, 2 en, 3 es, 4 ja, 5 ko).
using LanguageTable = std::array<std::string_view, 6>;

// The edition's parameter scope of the `ocr` tool.
struct OcrScope {
  bool enabled = false;  // by the product's tool policy
  bool image_input = false;
  bool pdf_files = false;
};

struct CapabilityFlags {
  bool office = false;
  bool report_visualization = false;
  bool im = false;
  bool web_tools = false;
  bool computer_use = false;  // the run's flag and its run option, both set
  bool delegation = false;    // the delegation option, counted only with the switch on
  bool concise = false;
  bool automation_available = false;
  bool international = false;
  OcrScope ocr;
};

// The built-in prompt's capability key and text; empty text for an unknown prompt.
std::string_view capability_key_of(std::string_view prompt, bool automation_available);
std::string_view builtin_prompt_text(std::string_view prompt, std::uint8_t language, bool automation_available);
std::string_view task_understanding_supplement(std::uint8_t language);
// Variant 0: PDF and images, 1: images only, 2: not usable.
std::string_view ocr_guidance_text(std::uint8_t variant, std::uint8_t language);

agent_core::PromptSectionRegistry capability_sections(const product_shell::plugins::AgentComposition& composition,
                                                      std::span<const std::string> tool_names,
                                                      const CapabilityFlags& flags, std::uint8_t language);

// The context assembly's capability port for a run's composition.
std::function<agent_core::PromptSectionRegistry(std::span<const std::string>)> capability_sections_port(
    std::shared_ptr<const product_shell::plugins::AgentComposition> composition, CapabilityFlags flags,
    std::uint8_t language);

// "2026-03-05 (UTC+08:00)" for the local time zone.
std::string local_calendar_date(std::chrono::system_clock::time_point now);
// The calendar sentence for a date; empty for a blank date.
std::string local_calendar_text(std::string_view date);
// Places the calendar text in the system prompt (before the first closing
// internal-context tag, else appended on a new line); a blank text changes nothing.
void place_local_calendar(std::string& system_prompt, std::string_view calendar_text);

}  // namespace hadrel::app::agent_context
