// Start-up repair of runs a previous core process left active: runs whose last
// sign of life is older than the staleness threshold, or that the desktop
// shell reports as in flight when the old process exited, are closed as lost
// and their sessions told so.
#pragma once

#include <cstdint>
#include <optional>

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/interrupted_runs.hpp>

namespace hadrel::app {

inline constexpr std::int64_t kDefaultOrphanRunStaleMs = 90'000;

// HADREL_ORPHAN_RUN_STALE_MS: a trimmed signed decimal of at least 1, else the default.
std::int64_t orphan_run_stale_ms();

// The recovery document, read only when HADREL_HOST_PROFILE is exactly "embed".
std::optional<repos::InterruptedRunRecovery> interrupted_run_recovery_from_env();

// Never fails: outcomes are logged and reported on stderr. Returns how many
// runs were closed.
std::size_t sweep_orphan_runs(const core::CoreState& state, std::int64_t stale_ms,
                              const std::optional<repos::InterruptedRunRecovery>& recovery);

}  // namespace hadrel::app
