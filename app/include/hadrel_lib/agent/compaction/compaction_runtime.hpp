// Small operations around the compaction of a run's history: applying a
// session's compact view (also one written outside the current request)
// without applying the same view twice, the view's fingerprint, the
// `context_compact` run event and the record that decides whether another
// overflow retry is allowed. REQUIRES external synchronization.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/context/compact_view.hpp>
#include <hadrel_lib/agent/compaction/compaction_state.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_compaction {

// Compact JSON of [summary, firstKeptMessageId, continuationState or null, userContext or null].
std::string compact_view_fingerprint(const agent_core::CompactView& view);

// Replaces the run's history by the fresh one under the view when the view is
// new and applies; true then. Nothing changes otherwise.
bool adopt_compact_view(std::vector<repos::MessageRecord>& history, std::optional<std::string>& applied_fingerprint,
                        std::uint64_t& generation, std::vector<repos::MessageRecord> fresh,
                        std::optional<agent_core::CompactView> view);

// The session's stored compact view applied to the freshly loaded history
// (the view in effect stays in effect on every request); when there is no
// view or it does not apply, the history is left as loaded and the applied
// fingerprint is forgotten, so the next view that applies counts again.
void reload_compact_view(CompactionState& state, std::vector<repos::MessageRecord>& history);

struct CompactEventFigures {
  std::optional<std::uint64_t> tokens_before;
  std::optional<std::uint64_t> tokens_after;
  std::optional<std::uint64_t> tokens_saved;
  std::optional<std::uint32_t> messages_compacted;
  std::optional<std::uint32_t> reduction_bps;
  std::optional<bool> reference_gain_passed;
};

void emit_context_compact(agent_runtime::RunEventSink* sink, std::string_view run_id, std::string_view session_id,
                          std::string_view compact_id, std::string_view status, std::string_view kind,
                          const CompactEventFigures& figures = {});

struct OverflowRetryGate {
  std::uint64_t baseline = 0;
  std::uint64_t current = 0;
  std::uint8_t attempts_used = 0;
  std::uint8_t attempt_limit = 2;
  std::uint8_t reserved = 0;
  bool cancelled = false;
  // No further retry: cancelled, attempts used up, or no compaction since the baseline.
  bool exhausted() const { return cancelled || attempts_used >= attempt_limit || baseline >= current; }
};

OverflowRetryGate overflow_retry_gate(const CompactionState& state, const util::CancellationToken& cancel);

}  // namespace hadrel::app::agent_compaction
