#include <hadrel_agent_runtime/run_hook_event_sink.hpp>

#include <utility>

namespace hadrel::agent_runtime {

std::optional<core::RunWaitSignal> run_wait_signal_of(const RunEvent& event) {
  using core::RunWaitSignalKind;
  if (event.get_if<QuestionRequestEvent>()) return core::RunWaitSignal{RunWaitSignalKind::question_request, event.run_id(), {}};
  if (event.get_if<QuestionResolvedEvent>()) {
    return core::RunWaitSignal{RunWaitSignalKind::question_resolved, event.run_id(), {}};
  }
  if (event.get_if<ToolResultEvent>()) return core::RunWaitSignal{RunWaitSignalKind::tool_result, event.run_id(), {}};
  if (const auto* request = event.get_if<PermissionRequestEvent>()) {
    return core::RunWaitSignal{RunWaitSignalKind::permission_request, request->run_id, request->request_id};
  }
  if (const auto* resolved = event.get_if<PermissionResolvedEvent>()) {
    return core::RunWaitSignal{RunWaitSignalKind::permission_resolved, resolved->run_id, resolved->request_id};
  }
  return std::nullopt;
}

void observe_run_wait(core::RunHookContext& context, const RunEvent& event) {
  if (auto signal = run_wait_signal_of(event)) core::observe_run_wait_signal(context, *signal);
}

RunHookEventSink::RunHookEventSink(std::shared_ptr<RunEventSink> inner, std::shared_ptr<core::RunHookContext> context)
    : inner_(std::move(inner)), context_(std::move(context)) {}

// The wait tracking reads only what it needs of the event, taken before the
// event is handed on; the forward always comes first.
void RunHookEventSink::emit(RunEvent event) {
  const auto signal = run_wait_signal_of(event);
  inner_->emit(std::move(event));
  if (signal) core::observe_run_wait_signal(*context_, *signal);
}

void RunHookEventSink::emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) {
  const auto signal = run_wait_signal_of(event);
  inner_->emit_at(std::move(event), first, second);
  if (signal) core::observe_run_wait_signal(*context_, *signal);
}

void RunHookEventSink::emit_journaled(const JournaledRunEvent& entry) {
  inner_->emit_journaled(entry);
  observe_run_wait(*context_, entry.event);
}

}  // namespace hadrel::agent_runtime
