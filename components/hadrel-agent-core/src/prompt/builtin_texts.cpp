#include <hadrel_agent_core/prompt/builtin_texts.hpp>

#include <array>

#include "texts/builtin_text_tables.hpp"

namespace hadrel::agent_core {

namespace builtin_texts_detail {

const builtin_texts::LanguageTexts& texts_for(std::size_t language_index) noexcept {
  static const std::array<const builtin_texts::LanguageTexts*, 6> kByIndex = {
      &builtin_texts::kTexts_zh, &builtin_texts::kTexts_cht, &builtin_texts::kTexts_en,
      &builtin_texts::kTexts_es, &builtin_texts::kTexts_ja,  &builtin_texts::kTexts_ko};
  return language_index < kByIndex.size() ? *kByIndex[language_index] : builtin_texts::kTexts_zh;
}

}  // namespace builtin_texts_detail

std::string_view constitution_text(std::size_t language_index, bool concise) noexcept {
  const auto& texts = builtin_texts_detail::texts_for(language_index);
  return concise ? texts.constitution_concise : texts.constitution_full;
}

std::string_view workbench_mode_text(WorkbenchModeText mode, std::size_t language_index) noexcept {
  const auto& texts = builtin_texts_detail::texts_for(language_index);
  switch (mode) {
    case WorkbenchModeText::Writing: return texts.workbench_writing;
    case WorkbenchModeText::Design: return texts.workbench_design;
    case WorkbenchModeText::Slides: return texts.workbench_slides;
    case WorkbenchModeText::General: break;
  }
  return texts.workbench_general;
}

std::string_view plan_mode_text(std::size_t language_index) noexcept {
  return builtin_texts_detail::texts_for(language_index).plan_mode;
}

std::string_view planning_discipline_text(bool detailed) noexcept {
  return detailed ? builtin_texts::kPlanningDisciplineBullets : builtin_texts::kPlanningDisciplineParagraph;
}

std::string_view browser_scene_guidance_text() noexcept { return builtin_texts::kBrowserSceneGuidance; }

}  // namespace hadrel::agent_core
