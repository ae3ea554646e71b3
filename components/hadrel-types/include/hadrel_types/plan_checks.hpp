// Identity, shape and dependency checks of a stored plan, and the conversion of
// a step's wire form (older plans name steps through a single `step` field).
// Pure functions; thread-safe.
#pragma once

#include <hadrel_types/shared_enums.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::types {

// The plan document of a run (`spec_json` of `run_plans`), with its steps and
// acceptance checks. Members follow the document's key order; their JSON form
// (reading and the canonical writing) lives with the stored documents.

// Progress of a plan step. Word forms: "pending", "inProgress", "completed",
// "blocked", "skipped"; reading also takes "in_progress".
enum class PlanStepStatus { pending, in_progress, completed, blocked, skipped };

// Exact and case-sensitive; "unknown PlanStepStatus: {}" otherwise.
std::expected<PlanStepStatus, UnknownWordError> parse_plan_step_status(std::string_view text);
std::string_view word_of(PlanStepStatus value) noexcept;

struct PlanAcceptanceV2 {
  std::string kind;
  std::optional<std::string> target;
  std::optional<std::string> expected;
  bool required = true;  // a required item makes a step verifiable

  bool operator==(const PlanAcceptanceV2&) const = default;
};

struct PlanStepV2 {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  std::vector<std::string> depends_on;  // dependsOn, in the order given
  std::vector<std::string> capabilities;
  std::vector<EffectClass> expected_effects;  // expectedEffects
  std::vector<std::string> outputs;
  std::vector<PlanAcceptanceV2> acceptance;
  PlanStepStatus status = PlanStepStatus::pending;

  bool operator==(const PlanStepV2&) const = default;
};

// A step as submitted or stored by older writers; `id` and `title` may be
// absent, `step` is the legacy name (a step number or a title).
struct PlanStepV2De {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> step;
  std::optional<std::string> detail;
  std::vector<std::string> depends_on;
  std::vector<std::string> capabilities;
  std::vector<EffectClass> expected_effects;
  std::vector<std::string> outputs;
  std::vector<PlanAcceptanceV2> acceptance;
  PlanStepStatus status = PlanStepStatus::pending;
};

inline constexpr std::uint32_t kPlanSchemaVersion = 2;

struct PlanSpecV2 {
  std::uint32_t schema_version = kPlanSchemaVersion;  // schemaVersion
  std::string plan_id;                                // planId
  std::optional<std::string> run_id;                  // runId
  std::optional<std::string> parent_plan_id;          // parentPlanId
  std::uint32_t version = 1;
  PlanningPolicy policy = PlanningPolicy::auto_;
  PlanningDepth depth = PlanningDepth::direct;
  std::string goal;
  std::vector<std::string> constraints;
  std::vector<std::string> assumptions;
  std::vector<std::string> unknowns;
  std::vector<PlanStepV2> steps;
  std::vector<std::string> risks;
  std::optional<std::string> change_reason;  // changeReason

  bool operator==(const PlanSpecV2&) const = default;
};

// Success, or the message of the first failing check.
std::expected<void, std::string> validate_plan_spec(const PlanSpecV2& plan);

// Trimmed: 1 to 16 characters, an optional leading "s", then ASCII digits only.
bool is_step_number_text(std::string_view text);

// Derives id and title from `step` where they are missing (a blank title that
// was given stays when `step` offers nothing better); other fields carry over.
PlanStepV2 plan_step_from_wire(PlanStepV2De wire);

}  // namespace hadrel::types
