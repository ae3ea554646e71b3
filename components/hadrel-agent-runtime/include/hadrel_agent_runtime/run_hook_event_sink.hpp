// The sink that reports a run's waits to its run hooks: it forwards every
// event to the run's own sink unchanged and then lets the run's hook context
// see it, so a question or permission request dispatches "RunWaiting" and its
// resolution "RunResumed". Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/run_lifecycle_hooks.hpp>

namespace hadrel::agent_runtime {

// The wait signal a run event carries: question requests and resolutions,
// tool results, permission requests and resolutions; none for other kinds.
std::optional<core::RunWaitSignal> run_wait_signal_of(const RunEvent& event);

// Lets the context's wait tracking see one event.
void observe_run_wait(core::RunHookContext& context, const RunEvent& event);

class RunHookEventSink final : public RunEventSink {
 public:
  RunHookEventSink(std::shared_ptr<RunEventSink> inner, std::shared_ptr<core::RunHookContext> context);

  void emit(RunEvent event) override;
  void emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) override;
  void emit_journaled(const JournaledRunEvent& entry) override;

 private:
  std::shared_ptr<RunEventSink> inner_;
  std::shared_ptr<core::RunHookContext> context_;
};

}  // namespace hadrel::agent_runtime
