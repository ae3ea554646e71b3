// Tool-history pruning before every model request: old tool results of the
// run's history are masked (turn-boundary mask) or reclaimed under history
// pressure, every kept replacement is frozen in the session's prune-freeze
// ledger and repeated byte for byte in later requests while the result and
// its archive are unchanged, and the request's token estimate gives the
// pressure verdict. Never fails. REQUIRES external synchronization (the
// run's sampling step owns the state).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/compaction/compaction_state.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_compaction {

enum class TurnMaskMode : std::uint8_t { off = 0, shadow = 1, on = 2, archived = 3 };

// "Off", "Shadow", "On", "Archived".
std::string_view turn_mask_mode_name(TurnMaskMode mode) noexcept;

// HADREL_TURN_BOUNDARY_MASK trimmed and compared exactly: "shadow", "on", "archived"; anything else Off.
TurnMaskMode turn_mask_mode();
// HADREL_TOOL_HISTORY_RECLAIM trimmed and compared exactly: "shadow", "on"; anything else Off.
agent_core::ReclaimMode reclaim_mode();

enum class PressureVerdict : std::uint8_t { none = 0, soft = 1, hard = 2 };

struct PruneResult {
  std::vector<std::uint64_t> estimates;  // per message of the final history
  std::uint64_t total = 0;               // the request's estimate, calibrated
  bool forced = false;  // the forced flag on entry, while an overflow-retry baseline is set
  PressureVerdict verdict = PressureVerdict::none;
};

// Loads the session's prune-freeze ledger into the state once per run.
void load_prune_freeze(CompactionState& state);

// Rewrites `history` (the run's history) into the one the model will see.
// The three texts are sent ahead of the history and only count towards the estimate.
PruneResult tool_history_prune(CompactionState& state, std::vector<repos::MessageRecord>& history,
                               const std::array<std::string_view, 3>& request_texts);

// Writes the state's ledger when `next` differs from it or a write is still
// owed, then makes `next` the state's ledger.
void persist_prune_freeze(CompactionState& state, PruneFreezeState next);

}  // namespace hadrel::app::agent_compaction
