// What a run keeps for pruning and compacting its history from one request to
// the next: the session's identity on disk, the prune-freeze state, the
// history budget with its pressure ratios and estimates, the compact view in
// effect with its generation, the overflow-retry counters, the premise alert,
// the context-pressure status and the checkpoint tracker, and the services
// the pressure actions start in the background.
//
// Owned by the run's loop state (REQUIRES external synchronization), except
// the checkpoint tracker and the pressure status, which do their own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <hadrel_agent_core/context/prune_freeze.hpp>
#include <hadrel_agent_core/context/tool_history_reclaim.hpp>
#include <hadrel_agent_runtime/checkpoint/checkpoint_writer.hpp>
#include <hadrel_lib/agent/compaction/request_text_estimates.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/task_spawner.hpp>

namespace hadrel::app::agent_compaction {

// The prune-freeze ledger as the run holds it.
struct PruneFreezeState {
  std::map<std::string, std::string> replacements;
  std::map<std::string, agent_core::PruneFreezeIdentity> identities;
  std::uint64_t updated_at = 0;
  std::optional<agent_core::ArchiveRoot> archive_root;
  bool dirty = false;  // a changed ledger that is not written yet
};

// The fired checkpoint thresholds of the run and the writer's failure count. Safe for concurrent use.
struct CheckpointTracker {
  std::mutex mutex;
  std::set<std::uint8_t> fired;  // GUARDED_BY(mutex)
  std::shared_ptr<agent_runtime::CheckpointWriterHealth> health = std::make_shared<agent_runtime::CheckpointWriterHealth>();
  // The writer's count; checkpoints start only below 3.
  std::uint32_t counter() const { return health->failures(); }
};

// The run's context-pressure status (level 0 none, 1 soft, 2 hard).
struct ContextPressureStatus {
  std::optional<std::string> note;
  bool note_given = false;
  std::uint32_t count = 0;
  double output_factor = 1.0;
  bool hard = false;
  std::uint8_t level = 0;
  bool operator==(const ContextPressureStatus&) const = default;
};

// The premise alert of the run: pending between the two halves of one check, given at most once.
struct PremiseAlertState {
  std::optional<std::string> alert;
  bool given = false;
};

// The run context's switches of the pressure actions.
struct PressureSwitches {
  bool checkpoints = true;
  std::string checkpoint_density;  // "standard" when empty
  bool soft_prefire = true;
  bool pressure_notes = true;
  std::int64_t soft_note_limit = 2;
  bool reclaim = true;
};

// The background pre-limit summary of a session (history copy, reuse flag, cancellation).
using SoftPrefireStart = std::function<void(std::vector<repos::MessageRecord>, bool reuse, util::CancellationToken)>;

struct CompactionState {
  // The session's folder lives at <data root>/sessions/<session id>; empty: the run has none.
  std::filesystem::path data_root;
  std::string run_id;
  std::string session_id;
  std::string db_path;

  bool freeze_loaded = false;
  PruneFreezeState freeze;

  double calibration = 1.0;
  std::uint64_t history_budget = 0;  // 0: unknown
  double soft_ratio = 0.85;
  double hard_ratio = 0.93;
  std::uint64_t baseline_estimate = 0;  // the messages' estimate right after the last compaction
  bool forced = false;                  // one-shot: the next verdict is hard
  std::unordered_map<std::string, std::uint64_t> estimate_cache;
  std::vector<std::uint64_t> estimates;  // of the last pruned history
  agent_core::MessageTokenMemo token_memo;  // the pruning's counts, kept between turns
  RequestTextEstimates text_estimates;      // of the texts sent ahead of the history
  std::uint64_t history_total = 0;

  std::optional<std::string> applied_fingerprint;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> baseline_generation;
  std::uint32_t attempts = 0;
  std::uint32_t compactions = 0;
  bool overflow_retry = false;  // the current request serves an overflow retry

  PremiseAlertState premise;
  // Notes of kind "notice" for the run's internal context; the next request carries them.
  std::vector<std::string> notices;

  PressureSwitches switches;
  mutable std::mutex status_mutex;
  ContextPressureStatus status;  // GUARDED_BY(status_mutex)
  bool pressure_note_given = false;
  std::shared_ptr<CheckpointTracker> tracker = std::make_shared<CheckpointTracker>();

  // Services of the background work; empty ones start nothing.
  std::optional<util::TaskSpawner> spawner;
  agent_runtime::CheckpointWriterCall checkpoint_writer_call;  // empty: the writer's model call is not available
  SoftPrefireStart soft_prefire;                             // empty: no pre-limit summariser in this build
  std::chrono::milliseconds checkpoint_wait{15000};

  std::filesystem::path session_dir() const { return data_root / "sessions" / session_id; }
  ContextPressureStatus pressure_status() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

}  // namespace hadrel::app::agent_compaction
