#include <hadrel_lib/agent/tools/update_plan_tool.hpp>

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include <hadrel_repos/todo_item.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_tools {
namespace update_plan_steps_detail {

using nlohmann::json;

constexpr int kMaxStepNesting = 3;

// An object that carries a step list rather than being a step itself.
const json* wrapped_steps(const json& value) {
  if (!value.is_object()) return nullptr;
  const json* inner = nullptr;
  if (auto it = value.find("steps"); it != value.end()) {
    inner = &*it;
  } else if (auto plan = value.find("plan"); plan != value.end()) {
    inner = &*plan;
  }
  if (!inner || !inner->is_array()) return nullptr;
  static constexpr std::array<std::string_view, 6> kPlanKeys = {"planId", "plan_id", "decision", "version", "goal",
                                                                "baseVersion"};
  const bool plan_key = std::ranges::any_of(kPlanKeys, [&value](std::string_view k) { return value.contains(k); });
  const bool not_a_step = !value.contains("title") && !value.contains("step");
  return plan_key || not_a_step || value.contains("changeReason") ? inner : nullptr;
}

std::optional<std::string_view> status_word(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kWords = {{
      {"todo", "pending"},     {"open", "pending"},           {"pending", "pending"},      {"doing", "inProgress"},
      {"inProgress", "inProgress"}, {"in_progress", "inProgress"}, {"in-progress", "inProgress"}, {"done", "completed"},
      {"complete", "completed"}, {"completed", "completed"},  {"finished", "completed"},   {"blocked", "blocked"},
      {"skipped", "skipped"},  {"canceled", "skipped"},       {"cancelled", "skipped"},
  }};
  for (const auto& [from, to] : kWords) {
    if (from == word) return to;
  }
  return std::nullopt;
}

json normalize_element(const json& element) {
  if (element.is_string()) return json{{"title", std::string(util::trim_unicode(element.get_ref<const std::string&>()))}};
  if (!element.is_object()) return element;
  json step = element;
  if (auto it = step.find("status"); it != step.end() && it->is_string()) {
    // An unknown word falls back to the default status rather than failing the call.
    if (auto word = status_word(util::trim_unicode(it->get_ref<const std::string&>()))) {
      *it = std::string(*word);
    } else {
      step.erase("status");
    }
  }
  return step;
}

bool blank(std::string_view text) { return util::is_blank(text); }

types::PlanStepV2 merged(types::PlanStepV2 step, const types::PlanStepV2& active) {
  using S = types::PlanStepStatus;
  if (blank(step.title)) step.title = active.title;
  if (!step.detail) step.detail = active.detail;
  if (step.depends_on.empty()) step.depends_on = active.depends_on;
  if (step.capabilities.empty()) step.capabilities = active.capabilities;
  if (step.expected_effects.empty()) step.expected_effects = active.expected_effects;
  if (step.outputs.empty()) step.outputs = active.outputs;
  if (step.acceptance.empty()) step.acceptance = active.acceptance;
  if (active.status == S::completed || active.status == S::skipped) {
    step.status = active.status;
  } else if (active.status == S::in_progress) {
    if (step.status != S::completed && step.status != S::blocked && step.status != S::skipped) step.status = S::in_progress;
  }
  return step;
}

// The first "s<k>" (k from n + 1) that none of the steps holds.
std::string assign_step_id(const std::vector<const types::PlanStepV2*>& taken) {
  for (std::size_t k = taken.size() + 1;; ++k) {
    const std::string id = "s" + std::to_string(k);
    if (std::ranges::none_of(taken, [&id](const types::PlanStepV2* s) { return s->id == id; })) return id;
  }
}

}  // namespace update_plan_steps_detail

std::expected<std::vector<nlohmann::json>, std::string> normalize_plan_steps(const nlohmann::json& raw, int depth) {
  namespace d = update_plan_steps_detail;
  using Result = std::expected<std::vector<nlohmann::json>, std::string>;
  if (depth >= d::kMaxStepNesting) return std::unexpected(std::string("嵌套过深"));
  if (const nlohmann::json* inner = d::wrapped_steps(raw)) return normalize_plan_steps(*inner, depth + 1);
  if (raw.is_null()) return Result{};
  if (raw.is_string()) {
    const std::string text = raw.get<std::string>();
    const std::string trimmed(util::trim_unicode(text));
    if (trimmed.empty()) return Result{};
    auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
    if (parsed.is_discarded()) return Result{std::vector<nlohmann::json>{nlohmann::json{{"title", trimmed}}}};
    if (parsed.is_string() && parsed.get<std::string>() == text) {
      return Result{std::vector<nlohmann::json>{nlohmann::json{{"title", trimmed}}}};
    }
    return normalize_plan_steps(parsed, depth + 1);
  }
  if (raw.is_array()) {
    std::vector<nlohmann::json> out;
    for (const auto& element : raw) {
      if (const nlohmann::json* inner = d::wrapped_steps(element)) {
        auto spliced = normalize_plan_steps(*inner, depth + 1);
        if (!spliced) return spliced;
        std::ranges::move(*spliced, std::back_inserter(out));
      } else {
        out.push_back(d::normalize_element(element));
      }
    }
    return out;
  }
  if (raw.is_object()) return Result{std::vector<nlohmann::json>{d::normalize_element(raw)}};
  return std::unexpected(std::string("必须是步骤数组"));
}

std::vector<types::PlanStepV2> merge_plan_steps(std::vector<types::PlanStepV2> steps,
                                                const std::optional<types::PlanSpecV2>& active) {
  namespace d = update_plan_steps_detail;
  std::vector<types::PlanStepV2> out;
  out.reserve(steps.size() + (active ? active->steps.size() : 0));
  std::vector<bool> matched(active ? active->steps.size() : 0, false);
  // Ids must be unique among the accepted steps and, with an active plan, its steps.
  const auto taken = [&out, &active] {
    std::vector<const types::PlanStepV2*> all;
    for (const auto& s : out) all.push_back(&s);
    if (active) {
      for (const auto& s : active->steps) all.push_back(&s);
    }
    return all;
  };
  const auto find_active = [&active](std::string_view id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < active->steps.size(); ++i) {
      if (active->steps[i].id == id) return i;
    }
    return std::nullopt;
  };
  for (auto& step : steps) {
    if (!active) {
      const bool repeated = std::ranges::any_of(out, [&step](const types::PlanStepV2& s) { return s.id == step.id; });
      if (d::blank(step.id) || repeated) step.id = d::assign_step_id(taken());
      out.push_back(std::move(step));
      continue;
    }
    if (d::blank(step.title) && !d::blank(step.id)) {
      if (auto at = find_active(step.id)) step.title = active->steps[*at].title;
    }
    if (!d::blank(step.id)) {
      if (auto at = find_active(step.id)) {
        if (!matched[*at]) {
          matched[*at] = true;
          step = d::merged(std::move(step), active->steps[*at]);
        } else {
          step.id = d::assign_step_id(taken());
        }
      }
      out.push_back(std::move(step));
      continue;
    }
    std::optional<std::size_t> same_title;
    for (std::size_t i = 0; i < active->steps.size() && !same_title; ++i) {
      if (!matched[i] && active->steps[i].title == step.title) same_title = i;
    }
    if (same_title) {
      matched[*same_title] = true;
      step.id = active->steps[*same_title].id;
      step = d::merged(std::move(step), active->steps[*same_title]);
    } else {
      step.id = d::assign_step_id(taken());
    }
    out.push_back(std::move(step));
  }
  if (active) {
    // Steps are never dropped: a wholesale replacement skips the unfinished ones.
    const bool any_matched = std::ranges::find(matched, true) != matched.end();
    for (std::size_t i = 0; i < active->steps.size(); ++i) {
      if (matched[i]) continue;
      types::PlanStepV2 carried = active->steps[i];
      const bool ended = carried.status == types::PlanStepStatus::completed ||
                         carried.status == types::PlanStepStatus::skipped;
      if (!any_matched && !ended) carried.status = types::PlanStepStatus::skipped;
      out.push_back(std::move(carried));
    }
  }
  return out;
}

std::expected<types::PlanningDepth, std::string> effective_decision(types::PlanningDepth decision,
                                                                    const std::vector<types::PlanStepV2>& steps,
                                                                    types::PlanningPolicy policy) {
  using D = types::PlanningDepth;
  if (decision == D::direct && steps.size() >= 2) return D::brief;
  if (decision == D::deep) {
    const bool every_step_checked = std::ranges::all_of(steps, [](const types::PlanStepV2& s) {
      return std::ranges::any_of(s.acceptance, [](const types::PlanAcceptanceV2& a) {
        return a.required && !update_plan_steps_detail::blank(a.kind);
      });
    });
    return steps.empty() || !every_step_checked ? D::brief : D::deep;
  }
  if (decision == D::direct && policy == types::PlanningPolicy::always) {
    return std::unexpected(std::string("Always 策略不能使用 decision=direct"));
  }
  return decision;
}

bool plan_content_equal(const types::PlanSpecV2& a, const types::PlanSpecV2& b) {
  if (a.depth != b.depth || a.goal != b.goal || a.constraints != b.constraints || a.assumptions != b.assumptions ||
      a.unknowns != b.unknowns || a.risks != b.risks || a.steps.size() != b.steps.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    types::PlanStepV2 left = a.steps[i];
    types::PlanStepV2 right = b.steps[i];
    left.status = right.status = types::PlanStepStatus::pending;
    if (left != right) return false;
  }
  return true;
}

std::vector<repos::TodoItem> normalize_todo_update(const std::vector<repos::TodoItem>& previous,
                                                   std::vector<repos::TodoItem> items) {
  std::set<std::string_view> completed;
  for (const auto& item : previous) {
    if (item.status == "completed") completed.insert(item.id);
  }
  bool in_progress_seen = false;
  for (auto& item : items) {
    if (completed.contains(item.id)) item.status = "completed";
    if (item.status != "in_progress") continue;
    if (in_progress_seen) item.status = "pending";
    in_progress_seen = true;
  }
  return items;
}

}  // namespace hadrel::app::agent_tools
