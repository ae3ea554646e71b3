#include <hadrel_lib/agent/run/follow_up_guidance.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/turn_utils.hpp>
#include <hadrel_lib/agent/delivery/run_delivery_state.hpp>
#include <hadrel_lib/agent/run/tool_call_classification.hpp>
#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>
#include <hadrel_lib/agent/run/turn_context_notes.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace follow_up_guidance_detail {

struct OfficeExtension {
  std::string_view extension;
  std::string_view skill;
};
constexpr std::array<OfficeExtension, 7> kOfficeExtensions = {{{".docx", "office-docx"},
                                                               {".doc", "office-docx"},
                                                               {".xlsx", "office-xlsx"},
                                                               {".xls", "office-xlsx"},
                                                               {".pptx", "office-pptx"},
                                                               {".ppt", "office-pptx"},
                                                               {".pdf", "office-pdf"}}};

struct OfficeScript {
  std::string_view script;
  std::string_view skill;
};
constexpr std::array<OfficeScript, 3> kOfficeScripts = {
    {{"create_docx.py", "office-docx"}, {"create_xlsx.py", "office-xlsx"}, {"create_pptx.py", "office-pptx"}}};

bool is_word_break(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' ||
         c == ',' || c == ';' || c == '=' || c == '<' || c == '>' || c == '|';
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_word_break(text[i])) continue;
    if (i > start) words.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

std::optional<std::string> string_argument(std::string_view argument_text, const char* name) {
  const auto arguments = nlohmann::json::parse(argument_text, nullptr, false);
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A use_skill of an office skill or a command running an office skill's script.
bool is_office_call(std::string_view tool_name, std::string_view argument_text) {
  if (tool_name == "use_skill") {
    auto skill = call_skill_name(argument_text);
    return skill && is_office_skill(skill_base_name(*skill));
  }
  if (tool_name == "run_command") {
    auto command = string_argument(argument_text, "command");
    return command && office_skill_of_command(*command);
  }
  return false;
}

bool is_office_file_under_outputs(const std::string& path) {
  if (!office_skill_for_path(path)) return false;
  std::string normalized = util::ascii_lower(path);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  return normalized.find("/outputs/") != std::string::npos;
}

void give(RegularTaskState& state, bool& flag, std::string_view note) {
  flag = true;
  state.system_notes.emplace_back(note);
}

}  // namespace follow_up_guidance_detail

bool is_office_skill(std::string_view skill) noexcept {
  return skill == "pdf" || agent_core::is_office_skill_id(skill);
}

std::string skill_base_name(std::string_view skill) {
  const auto end = skill.find_last_not_of("0123456789-:");
  return std::string(end == std::string_view::npos ? std::string_view{} : skill.substr(0, end + 1));
}

std::optional<std::string> office_skill_for_path(std::string_view path) {
  const std::string lower = util::ascii_lower(path);
  for (const auto& entry : follow_up_guidance_detail::kOfficeExtensions) {
    if (lower.size() > entry.extension.size() && lower.ends_with(entry.extension)) return std::string(entry.skill);
  }
  return std::nullopt;
}

std::optional<std::string> office_skill_of_command(std::string_view command) {
  for (std::string_view word : follow_up_guidance_detail::words_of(command)) {
    const auto slash = word.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    for (const auto& entry : follow_up_guidance_detail::kOfficeScripts) {
      if (name == entry.script) return std::string(entry.skill);
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> office_file_in_value(std::string_view value) {
  for (std::string_view word : follow_up_guidance_detail::words_of(value)) {
    if (auto skill = office_skill_for_path(word)) return std::pair{std::move(*skill), std::string(word)};
  }
  return std::nullopt;
}

bool skill_list_contains(std::string_view skill, const std::set<std::string>& skills) {
  if (skills.contains(std::string(skill))) return true;
  return skill == "office-pdf" && skills.contains("pdf");
}

bool wants_speed_or_document(std::string_view user_text) {
  return requests_speed(user_text) || agent_core::mentions_office_document({std::string(user_text)});
}

void add_delivery_guidance(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text) {
  using namespace follow_up_guidance_detail;
  FollowUpFacts& facts = state.follow_ups;
  const bool office_call = is_office_call(tool_name, argument_text);
  if (office_call) facts.office = true;
  if (!facts.delivery_note_given) {
    if (office_call) {
      give(state, facts.delivery_note_given, kOfficeDeliveryNote);
    } else if (is_effectful(tool_name) || tool_name == "update_todos") {
      give(state, facts.delivery_note_given, kDeliveryGuidanceNote);
    }
  }
  const std::vector<std::string> produced = state.delivery ? state.delivery->candidate_paths.paths() : std::vector<std::string>{};
  if (!facts.outputs_office_note_given && std::any_of(produced.begin(), produced.end(), is_office_file_under_outputs)) {
    give(state, facts.outputs_office_note_given, kOutputsOfficeNote);
  }
  const bool substantive = !is_orchestration_tool(tool_name) && !is_bookkeeping(tool_name);
  if (!facts.continuity_note_given && substantive && state.counters.substantive_calls > 0) {
    const bool document = facts.office || wants_speed_or_document(state.run.task_text);
    give(state, facts.continuity_note_given, document ? kDocumentNote : kActionContinuityNote);
  }
}

void add_search_budget_note(RegularTaskState& state) {
  FollowUpFacts& facts = state.follow_ups;
  if (facts.search_note_given || !facts.requested_searches) return;
  if (state.counters.searches < *facts.requested_searches) return;
  facts.search_note_given = true;
  state.system_notes.push_back(
      fmt::format("[调研] 已尝试搜索 {} 次（用户要求约 {} 次）。请立刻把要点写入 outputs/ 并注明 URL，不要继续换关键词空转。",
                  state.counters.searches, *facts.requested_searches));
}

std::string use_skill_follow_up(RegularTaskState& state, std::string_view skill, std::string text) {
  FollowUpFacts& facts = state.follow_ups;
  const std::string base = skill_base_name(skill);
  if (is_office_skill(base)) facts.office = true;
  if (facts.lean_quality && !facts.quality_note_given) {
    follow_up_guidance_detail::give(state, facts.quality_note_given,
                                    base == "office-pptx" ? kLeanQualityPptxText : kLeanQualityText);
  }
  if (!facts.speed_gesture || !state.ports.skill_supports_speed || !state.ports.skill_supports_speed(skill)) return text;
  return fmt::format("{}\n\n{}", kSpeedGestureNote, text);
}

}  // namespace hadrel::app::agent_run
