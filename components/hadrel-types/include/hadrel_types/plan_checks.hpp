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

// The plan record's fields that the checks read; the full stored document
// (and its JSON form) belongs to the store-documents layer.
struct PlanAcceptanceV2 {
  std::string kind;
  std::optional<std::string> target;
  std::optional<std::string> expected;
  bool required = false;  // a required item makes a step verifiable
};

struct PlanStepV2 {
  std::string id;
  std::string title;
  std::vector<std::string> depends_on;  // dependsOn, in the order given
  std::vector<PlanAcceptanceV2> acceptance;
};

// A step as submitted; `id` and `title` may be absent, `step` is the legacy name.
struct PlanStepV2De {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> step;
  std::vector<std::string> depends_on;
  std::vector<PlanAcceptanceV2> acceptance;
};

inline constexpr std::uint8_t kPlanSchemaVersion = 2;

struct PlanSpecV2 {
  std::uint8_t schema_version = kPlanSchemaVersion;  // schemaVersion
  std::string plan_id;                               // planId
  std::optional<std::string> parent_plan_id;         // parentPlanId
  std::uint32_t version = 1;
  std::string goal;
  PlanningDepth depth = PlanningDepth::direct;
  std::vector<PlanStepV2> steps;
};

// Success, or the message of the first failing check.
std::expected<void, std::string> validate_plan_spec(const PlanSpecV2& plan);

// Trimmed: 1 to 16 characters, an optional leading "s", then ASCII digits only.
bool is_step_number_text(std::string_view text);

// Derives id and title from `step` where they are missing; other fields are kept.
PlanStepV2 plan_step_from_wire(PlanStepV2De wire);

}  // namespace hadrel::types
