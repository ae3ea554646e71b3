// What the sampling steps of one run keep between steps: the counters and
// flags of the model error policy and the completion checks, the sticky tool
// table and the request fingerprints, the tool entry profile, the run's tool
// exposure and shaped table kept between requests and the shared
// budget-snapshot slot. Owned by the run's loop state (REQUIRES external
// synchronization), except the slot, which does its own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_agent_core/budget/run_budget_tracker.hpp>
#include <hadrel_llm/llm_types.hpp>

namespace hadrel::app::agent_tools {
class RequestToolExposureMemo;
}

namespace hadrel::app::agent_loop {

// The run budget snapshot taken at a terminal model error, for the run's terminal record.
class BudgetSnapshotSlot {
 public:
  void store(agent_core::RunBudgetSnapshot snapshot) {
    std::lock_guard guard(mutex_);
    snapshot_ = snapshot;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    snapshot_.reset();
  }
  std::optional<agent_core::RunBudgetSnapshot> get() const {
    std::lock_guard guard(mutex_);
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<agent_core::RunBudgetSnapshot> snapshot_;
};

// The light entry of a run's first plain request: 0 undecided, 1 light, 2 ordinary (final).
// A tool table frozen once and shared by a turn's consumers: the same pointer
// is the same content, so they skip comparing it again.
using SharedToolTable = std::shared_ptr<const std::vector<llm::LlmToolDef>>;

enum class ToolEntryState : std::uint8_t { undecided = 0, light = 1, ordinary = 2 };

// What decided the last shaped tool table besides the run's sticky or
// fingerprinted table: the exposed table it came from, the switches, the run's
// tool exposure revision and the activated count the request left.
struct ShapedToolsKey {
  SharedToolTable exposed;
  bool deferral = false;
  bool native_markers = false;
  bool sticky = false;
  std::uint64_t exposure_revision = 0;
  std::size_t activated_tool_count = 0;
  bool operator==(const ShapedToolsKey&) const = default;
};

// The prompt-shaping flags the system-prompt fingerprint reports.
struct PromptShapingFlags {
  bool concise = false;
  bool office_sticky = false;
  bool report_viz_sticky = false;
  bool media_guidance_sticky = false;
  bool planning_full = false;
};

struct SampleState {
  // Model error policy: a run gets at most 2 overflow retries, 2 text-tool-call corrections, 1 idle recovery.
  std::uint32_t overflow_retries = 0;
  std::uint32_t text_tool_corrections = 0;
  bool idle_recovery_used = false;
  bool fallback_used = false;
  bool force_compaction = false;
  // Max mode runs at most once per run; the answering model differed from the run's.
  bool max_mode_used = false;
  bool model_changed = false;
  // Accounting of the run's model calls.
  std::uint32_t model_calls = 0;        // saturating
  std::uint64_t total_model_ms = 0;     // saturating
  std::uint32_t completed_samples = 0;  // saturating
  std::chrono::steady_clock::time_point request_started{};
  std::shared_ptr<BudgetSnapshotSlot> budget_snapshot = std::make_shared<BudgetSnapshotSlot>();

  // Request shaping: the sticky tool table, the fingerprints and the entry profile.
  SharedToolTable sticky_tools;
  bool tools_sticky = true;  // the switch as the last request read it
  std::size_t activated_tool_count = 0;
  std::optional<std::string> system_prompt_fingerprint;
  // The prompt system_prompt_fingerprint was computed from: the same text reuses it.
  std::string fingerprinted_prompt;
  std::optional<std::string> tools_table_fingerprint;
  // The table tools_table_fingerprint was computed from: an unchanged table reuses it.
  SharedToolTable fingerprinted_tools;
  ToolEntryState entry_state = ToolEntryState::undecided;
  PromptShapingFlags prompt_flags;
  // The run's tool exposure kept between requests (made by the first one), and
  // the last table shaped with its key (none while the entry profile was undecided).
  std::shared_ptr<agent_tools::RequestToolExposureMemo> tool_exposure;
  ShapedToolsKey shaped_key;
  SharedToolTable shaped_table;

  // Loop set-up has announced "assembling_context"; the steps announce nothing more.
  bool assembling_phase_announced = false;
  bool first_request_recorded = false;
};

}  // namespace hadrel::app::agent_loop
