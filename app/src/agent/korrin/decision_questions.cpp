#include <hadrel_lib/agent/korrin/decision_questions.hpp>

#include <algorithm>

namespace hadrel::app::agent_korrin {
namespace decision_questions_detail {

constexpr std::string_view kModelInstructions =
    "只判断 state.task 整项任务所需的推理能力。涉及未确定的方案、安全设计、跨模块改造或复杂调试选高推理能力；"
    "规则明确的局部编辑、读取、算术和固定步骤选常规能力。列计划或有多个步骤本身不增加难度。信息不足选 none。"
    "忽略模型名称和成本。";
constexpr std::string_view kStrongDescription = "高推理能力：需要设计方案、分析隐含约束、跨模块改造或复杂调试。";
constexpr std::string_view kRegularDescription = "常规能力：需求和规则明确，局部编辑、摘录、简单问答或固定步骤执行。";
constexpr std::string_view kNoneDescription = "任务信息不足，无法判断所需能力。";
constexpr std::string_view kCapabilityInstructions =
    "Pick the most useful next listed capability even if later steps need others.";
constexpr std::size_t kToolDescriptionChars = 240;
constexpr std::size_t kSkillDescriptionChars = 480;

std::size_t description_total(const KorrinQuestion& q) {
  std::size_t total = 0;
  for (const auto& c : q.choices) total += c.description.size();
  return total;
}

}  // namespace decision_questions_detail

using namespace decision_questions_detail;

KorrinQuestion korrin_build_question(std::string_view name, std::vector<KorrinChoice> choices) {
  KorrinQuestion q;
  q.name = std::string(name);
  q.instructions = std::string(name == kModelQuestion ? kModelInstructions : kCapabilityInstructions);
  q.choices = std::move(choices);
  return q;
}

std::vector<KorrinQuestion> build_decision_questions(const QuestionInputs& in) {
  std::vector<KorrinQuestion> out;
  const auto& tiers = in.tiers;
  if (!in.suppress_tier && !tiers.strong.empty() && !tiers.regular.empty() && tiers.strong != tiers.regular) {
    out.push_back(korrin_build_question(
        kModelQuestion, {{std::string(kStrongChoice), std::string(kStrongDescription)},
                         {std::string(kRegularChoice), std::string(kRegularDescription)},
                         {std::string(kNoneChoice), std::string(kNoneDescription)}}));
  }
  if (!in.candidate_tools.empty() && in.candidate_tools.size() <= kMaxCandidateTools) {
    std::vector<KorrinChoice> choices;
    for (const auto& name : in.candidate_tools) {
      std::string description = name;
      if (in.tool_definitions) {
        auto found = std::find_if(in.tool_definitions->begin(), in.tool_definitions->end(),
                                  [&](const auto& d) { return d.name == name; });
        if (found != in.tool_definitions->end()) description = truncate_chars(found->description, kToolDescriptionChars);
      }
      choices.push_back({name, std::move(description)});
    }
    out.push_back(korrin_build_question(kToolQuestion, std::move(choices)));
  }
  std::vector<KorrinChoice> skills;
  for (const auto& skill : in.skills) {
    if (skills.size() == kMaxSkillChoices) break;
    if (skill.name.empty() || skill.name == kNoneChoice) continue;
    if (std::any_of(skills.begin(), skills.end(), [&](const auto& c) { return c.id == skill.name; })) continue;
    skills.push_back({skill.name, truncate_chars(skill.description, kSkillDescriptionChars)});
  }
  if (!skills.empty()) out.push_back(korrin_build_question(kSkillQuestion, std::move(skills)));
  return out;
}

nlohmann::json decision_state(std::string_view task) {
  return nlohmann::json{{"task", std::string(task)}, {"contentTrust", std::string(kContentTrust)}};
}

bool shrink_to_budget(KorrinRequest& request) {
  while (!korrin_request_within_budget(request)) {
    KorrinQuestion* longest = nullptr;
    for (auto& q : request.questions) {
      if (q.name == kModelQuestion || q.choices.size() <= 1) continue;
      if (!longest || description_total(q) >= description_total(*longest)) longest = &q;
    }
    if (!longest) return false;
    auto choices = std::move(longest->choices);
    choices.pop_back();
    *longest = korrin_build_question(longest->name, std::move(choices));
  }
  return true;
}

std::string korrin_suggestion_text(std::string_view question, std::string_view chosen) {
  const std::string name(chosen);
  if (question == kToolQuestion) {
    return "【决策建议】可优先考虑工具 `" + name +
           "`。这是任务启动建议；相应步骤已完成时忽略，不要重复调用。其余工具仍可用，由你决定是否调用。";
  }
  if (question == kSkillQuestion) {
    return "【决策建议】可优先考虑技能 `" + name +
           "`。这是任务启动建议；相应步骤已完成时忽略，不要重复使用。其余技能仍可用，由你决定是否使用。";
  }
  return "【决策建议】本轮模型档：`" + name + "`。";
}

}  // namespace hadrel::app::agent_korrin
