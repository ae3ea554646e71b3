#include <hadrel_types/plan_checks.hpp>

#include <hadrel_util/text.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

namespace hadrel::types {
namespace plan_checks_detail {

using Fail = std::unexpected<std::string>;

bool is_blank_text(std::string_view text) { return hadrel::util::trim_unicode(text).empty(); }

std::expected<void, std::string> check_step_identities(const PlanSpecV2& plan) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& step = plan.steps[i];
    if (is_blank_text(step.id)) return Fail(fmt::format("step at index {} has an empty id", i));
    if (hadrel::util::trim_unicode(step.id) != step.id) {
      return Fail(fmt::format("step id {} contains surrounding whitespace", step.id));
    }
    if (is_blank_text(step.title)) return Fail(fmt::format("step {} has an empty title", step.id));
    if (!seen.insert(step.id).second) return Fail(fmt::format("duplicate step id {}", step.id));
    std::set<std::string_view> deps;
    for (const auto& dep : step.depends_on) {
      if (!deps.insert(dep).second) return Fail(fmt::format("step {} repeats dependency {}", step.id, dep));
    }
    for (const auto& item : step.acceptance) {
      if (is_blank_text(item.kind)) return Fail(fmt::format("step {} has an acceptance item without kind", step.id));
    }
    if (plan.depth == PlanningDepth::deep &&
        std::none_of(step.acceptance.begin(), step.acceptance.end(), [](const auto& a) { return a.required; })) {
      return Fail(fmt::format("deep-plan step {} requires a verifiable acceptance item", step.id));
    }
  }
  return {};
}

std::expected<void, std::string> check_dependencies_exist(const PlanSpecV2& plan) {
  std::set<std::string_view> ids;
  for (const auto& step : plan.steps) ids.insert(step.id);
  for (const auto& step : plan.steps) {
    for (const auto& dep : step.depends_on) {
      if (dep == step.id) return Fail(fmt::format("step {} depends on itself", step.id));
      if (!ids.contains(dep)) return Fail(fmt::format("step {} has unknown dependency {}", step.id, dep));
    }
  }
  return {};
}

// Depth-first walk with an explicit stack, so a long submitted chain cannot
// exhaust the thread's stack. Every dependency is a known step by now.
std::expected<void, std::string> check_no_cycle(const PlanSpecV2& plan) {
  std::map<std::string_view, const PlanStepV2*> by_id;  // ascending byte order
  for (const auto& step : plan.steps) by_id.emplace(step.id, &step);
  enum class Mark { unvisited, on_walk, done };
  std::map<std::string_view, Mark> marks;
  for (const auto& [id, step] : by_id) marks.emplace(id, Mark::unvisited);

  struct Frame {
    const PlanStepV2* step;
    std::size_t next_dep;
  };
  for (const auto& [root_id, root] : by_id) {
    if (marks[root_id] != Mark::unvisited) continue;
    std::vector<Frame> walk{{root, 0}};
    marks[root_id] = Mark::on_walk;
    while (!walk.empty()) {
      auto& frame = walk.back();
      if (frame.next_dep == frame.step->depends_on.size()) {
        marks[frame.step->id] = Mark::done;
        walk.pop_back();
        continue;
      }
      const std::string_view dep = frame.step->depends_on[frame.next_dep++];
      const Mark mark = marks[dep];
      if (mark == Mark::on_walk) return Fail(fmt::format("dependency cycle contains step {}", dep));
      if (mark == Mark::unvisited) {
        marks[dep] = Mark::on_walk;
        walk.push_back({by_id.at(dep), 0});
      }
    }
  }
  return {};
}

}  // namespace plan_checks_detail

namespace pcd = plan_checks_detail;

std::expected<PlanStepStatus, UnknownWordError> parse_plan_step_status(std::string_view text) {
  if (text == "pending") return PlanStepStatus::pending;
  if (text == "inProgress" || text == "in_progress") return PlanStepStatus::in_progress;
  if (text == "completed") return PlanStepStatus::completed;
  if (text == "blocked") return PlanStepStatus::blocked;
  if (text == "skipped") return PlanStepStatus::skipped;
  return std::unexpected(UnknownWordError{fmt::format("unknown PlanStepStatus: {}", text)});
}

std::string_view word_of(PlanStepStatus value) noexcept {
  switch (value) {
    case PlanStepStatus::pending: return "pending";
    case PlanStepStatus::in_progress: return "inProgress";
    case PlanStepStatus::completed: return "completed";
    case PlanStepStatus::blocked: return "blocked";
    case PlanStepStatus::skipped: return "skipped";
  }
  return "pending";
}

std::expected<void, std::string> validate_plan_spec(const PlanSpecV2& plan) {
  if (plan.schema_version != kPlanSchemaVersion) {
    return pcd::Fail(fmt::format("unsupported schemaVersion {}", plan.schema_version));
  }
  if (pcd::is_blank_text(plan.plan_id)) return pcd::Fail("planId is required");
  if (hadrel::util::trim_unicode(plan.plan_id) != plan.plan_id) {
    return pcd::Fail("planId must not contain surrounding whitespace");
  }
  if (plan.parent_plan_id && *plan.parent_plan_id == plan.plan_id) {
    return pcd::Fail("parentPlanId must differ from planId");
  }
  if (plan.version == 0) return pcd::Fail("version must be greater than zero");
  if (pcd::is_blank_text(plan.goal)) return pcd::Fail("goal is required");

  if (plan.depth == PlanningDepth::direct) {
    if (plan.steps.empty()) return {};
    if (plan.steps.size() > 1 || !plan.steps.front().depends_on.empty()) {
      return pcd::Fail("a direct decision may contain at most one dependency-free step");
    }
  } else if (plan.steps.empty()) {
    return pcd::Fail("brief and deep plans require at least one step");
  }

  if (auto r = pcd::check_step_identities(plan); !r) return r;
  if (auto r = pcd::check_dependencies_exist(plan); !r) return r;
  return pcd::check_no_cycle(plan);
}

bool is_step_number_text(std::string_view text) {
  std::string_view t = hadrel::util::trim_unicode(text);
  // Counted in characters; the accepted form is ASCII, so any longer byte run fails anyway.
  if (t.empty() || t.size() > 16) return false;
  if (t.front() == 's') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PlanStepV2 plan_step_from_wire(PlanStepV2De wire) {
  PlanStepV2 step;
  const bool step_is_number = wire.step && is_step_number_text(*wire.step);
  const std::string_view trimmed_id = wire.id ? hadrel::util::trim_unicode(*wire.id) : std::string_view{};
  if (!trimmed_id.empty()) {
    step.id = std::string(trimmed_id);
  } else if (step_is_number) {
    const std::string_view number = hadrel::util::trim_unicode(*wire.step);
    if (!number.starts_with('s')) step.id.push_back('s');
    step.id.append(number);
  }
  if (wire.title && !pcd::is_blank_text(*wire.title)) {
    step.title = std::move(*wire.title);
  } else if (wire.step && !step_is_number) {
    step.title = std::move(*wire.step);
  } else if (wire.title) {
    step.title = std::move(*wire.title);
  }
  step.detail = std::move(wire.detail);
  step.depends_on = std::move(wire.depends_on);
  step.capabilities = std::move(wire.capabilities);
  step.expected_effects = std::move(wire.expected_effects);
  step.outputs = std::move(wire.outputs);
  step.acceptance = std::move(wire.acceptance);
  step.status = wire.status;
  return step;
}

}  // namespace hadrel::types
