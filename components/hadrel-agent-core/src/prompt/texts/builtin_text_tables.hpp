// The tables behind the built-in prompt texts: one set of the language-bound
// texts per prompt language index, and the texts every language shares.
#pragma once

#include <string_view>

namespace hadrel::agent_core::builtin_texts {

struct LanguageTexts {
  std::string_view constitution_full;
  std::string_view constitution_concise;
  std::string_view workbench_writing;
  std::string_view workbench_design;
  std::string_view workbench_slides;
  std::string_view workbench_general;
  std::string_view plan_mode;
};

extern const LanguageTexts kTexts_zh;
extern const LanguageTexts kTexts_cht;
extern const LanguageTexts kTexts_en;
extern const LanguageTexts kTexts_es;
extern const LanguageTexts kTexts_ja;
extern const LanguageTexts kTexts_ko;

extern const std::string_view kPlanningDisciplineParagraph;
extern const std::string_view kPlanningDisciplineBullets;
extern const std::string_view kBrowserSceneGuidance;

}  // namespace hadrel::agent_core::builtin_texts
