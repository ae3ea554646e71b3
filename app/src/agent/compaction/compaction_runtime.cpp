#include <hadrel_lib/agent/compaction/compaction_runtime.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/loop/compact_view_application.hpp>

namespace hadrel::app::agent_compaction {

std::string compact_view_fingerprint(const agent_core::CompactView& view) {
  nlohmann::json values = nlohmann::json::array();
  values.push_back(view.summary);
  values.push_back(view.first_kept_message_id);
  values.push_back(view.continuation_state ? *view.continuation_state : nlohmann::json(nullptr));
  values.push_back(view.user_context ? *view.user_context : nlohmann::json(nullptr));
  return values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool adopt_compact_view(std::vector<repos::MessageRecord>& history, std::optional<std::string>& applied_fingerprint,
                        std::uint64_t& generation, std::vector<repos::MessageRecord> fresh,
                        std::optional<agent_core::CompactView> view) {
  if (!view) return false;
  if (applied_fingerprint && *applied_fingerprint == compact_view_fingerprint(*view)) return false;
  std::optional<std::string> print = applied_fingerprint;
  std::uint64_t next_generation = generation;
  agent_loop::apply_compact_view_to_history(fresh, print, &next_generation, &*view);
  if (next_generation == generation) return false;
  applied_fingerprint = std::move(print);
  generation = next_generation;
  history = std::move(fresh);
  return true;
}

void reload_compact_view(CompactionState& state, std::vector<repos::MessageRecord>& history) {
  std::optional<agent_core::CompactView> view;
  if (!state.data_root.empty() && !state.session_id.empty())
    view = agent_core::read_compact_view(state.data_root, state.session_id);
  agent_loop::apply_compact_view_to_history(history, state.applied_fingerprint, &state.generation,
                                            view ? &*view : nullptr);
}

void emit_context_compact(agent_runtime::RunEventSink* sink, std::string_view run_id, std::string_view session_id,
                          std::string_view compact_id, std::string_view status, std::string_view kind,
                          const CompactEventFigures& figures) {
  if (!sink) return;
  agent_runtime::ContextCompactEvent event;
  event.run_id = std::string(run_id);
  event.session_id = std::string(session_id);
  event.compact_id = std::string(compact_id);
  event.status = std::string(status);
  event.kind = std::string(kind);
  event.tokens_before = figures.tokens_before;
  event.tokens_after = figures.tokens_after;
  event.tokens_saved = figures.tokens_saved;
  event.messages_compacted = figures.messages_compacted;
  event.reduction_bps = figures.reduction_bps;
  event.reference_gain_passed = figures.reference_gain_passed;
  sink->emit(std::move(event));
}

OverflowRetryGate overflow_retry_gate(const CompactionState& state, const util::CancellationToken& cancel) {
  OverflowRetryGate gate;
  gate.current = state.generation;
  gate.baseline = state.baseline_generation.value_or(state.generation);
  gate.attempts_used = static_cast<std::uint8_t>(std::min<std::uint32_t>(state.attempts > 0 ? state.attempts - 1 : 0, 255));
  gate.cancelled = cancel.is_cancelled();
  return gate;
}

}  // namespace hadrel::app::agent_compaction
