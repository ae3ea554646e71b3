#include <hadrel_lib/agent/context/capability_guidance.hpp>

#include <algorithm>
#include <ctime>

#include <hadrel_product_shell/plugins/agent_profile.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_context {
namespace {

namespace ac = agent_core;

bool has_tool(std::span<const std::string> tools, std::string_view name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

bool area_applies(std::string_view activation, const CapabilityFlags& flags) {
  if (activation == "always") return true;
  if (activation == "delegation") return flags.delegation;
  if (flags.concise) return false;
  if (activation == "office") return flags.office;
  if (activation == "report-visualization") return flags.report_visualization;
  if (activation == "web-tools") return flags.web_tools;
  if (activation == "computer-use") return flags.computer_use;
  if (activation == "im") return flags.im;
  return false;
}

ac::PromptSection product_section(std::string id, std::string_view key, std::string text, std::uint32_t order) {
  return ac::prompt_section_new(std::move(id), std::string(kProductShellOwner), ac::SectionTier::Stable, order,
                                ac::SectionLayer::Product, ac::SectionReplacement::sealed(), std::string(key),
                                std::move(text));
}

std::uint8_t ocr_variant(std::span<const std::string> tools, const OcrScope& scope) {
  if (!has_tool(tools, "ocr") || !scope.enabled || !scope.image_input) return 2;
  return scope.pdf_files ? 0 : 1;
}

}  // namespace

ac::PromptSectionRegistry capability_sections(const product_shell::plugins::AgentComposition& composition,
                                              std::span<const std::string> tool_names, const CapabilityFlags& flags,
                                              std::uint8_t language) {
  ac::PromptSectionRegistry sections;
  bool ocr_due = false;
  for (const auto& bundle : *composition.bundles) {
    const bool tools_present = std::all_of(bundle.requires_tools.begin(), bundle.requires_tools.end(),
                                           [&](const std::string& tool) { return has_tool(tool_names, tool); });
    if (!tools_present || !area_applies(bundle.activation, flags)) continue;
    std::string text;
    if (bundle.prompt == "custom") {
      text = bundle.content.value_or("");
    } else {
      text = std::string(builtin_prompt_text(bundle.prompt, language, flags.automation_available));
      if (bundle.prompt == "task-understanding" && !flags.international) {
        text += '\n';
        text += task_understanding_supplement(language);
      }
    }
    auto added = ac::register_prompt_section(
        sections, product_section(bundle.id, capability_key_of(bundle.prompt, flags.automation_available),
                                  std::move(text), static_cast<std::uint32_t>(bundle.order)));
    if (!added) ac::abort_on_registry_error("validated trusted product bundle registry", added.error());
    ocr_due = ocr_due || bundle.prompt == "office" || bundle.prompt == "web-tools";
  }
  if (ocr_due) {
    auto added = ac::register_prompt_section(
        sections, product_section(std::string(kOcrSectionId), "capability.ocr.parameter-scope",
                                  std::string(ocr_guidance_text(ocr_variant(tool_names, flags.ocr), language)),
                                  kOcrSectionOrder));
    if (!added) ac::abort_on_registry_error("owned OCR capability section", added.error());
  }
  return sections;
}

std::function<ac::PromptSectionRegistry(std::span<const std::string>)> capability_sections_port(
    std::shared_ptr<const product_shell::plugins::AgentComposition> composition, CapabilityFlags flags,
    std::uint8_t language) {
  return [composition = std::move(composition), flags, language](std::span<const std::string> tools) {
    return capability_sections(*composition, tools, flags, language);
  };
}

std::string local_calendar_date(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[16];
  char offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // "+0800"
  std::string zone(offset);
  if (zone.size() == 5) zone.insert(3, ":");
  return std::string(date) + " (UTC" + zone + ")";
}

std::string local_calendar_text(std::string_view date) {
  if (util::is_blank(date)) return {};
  return "Current local calendar date: " + std::string(date) +
         ". Anchor relative dates to this local date. For recent research, use explicit years and calendar date "
         "bounds in queries or search filters and check the publication dates of evidence. If web_search is "
         "available and the user asks for the last N calendar months in local time, pass recentMonths and group "
         "independent short queries in one batch when possible. Honor dates and time zones explicitly requested by "
         "the user.";
}

void place_local_calendar(std::string& system_prompt, std::string_view calendar_text) {
  if (util::is_blank(calendar_text)) return;
  if (const auto at = system_prompt.find(kInternalContextClose); at != std::string::npos) {
    system_prompt.insert(at, "\n" + std::string(calendar_text) + "\n");
  } else if (!system_prompt.empty()) {
    system_prompt += '\n';
    system_prompt += calendar_text;
  } else {
    system_prompt = std::string(calendar_text);
  }
}

}  // namespace hadrel::app::agent_context
