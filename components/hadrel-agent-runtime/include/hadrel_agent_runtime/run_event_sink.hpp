// Where run events go: every producer of a run hands its events to a sink.
// Light on purpose (the event type is only declared): include run_event.hpp
// where events are built or read.
#pragma once

#include <cstdint>

namespace hadrel::agent_runtime {

struct RunEvent;
struct JournaledRunEvent;

// Implementations are shared by all tasks of all runs: safe for concurrent use.
// No operation reports a result; a sink that cannot deliver an event drops it.
class RunEventSink {
 public:
  virtual ~RunEventSink() = default;

  // The sink owns the event from here on.
  virtual void emit(RunEvent event) = 0;
  // As emit, with two numbers of the caller's that wrapping sinks pass on unchanged.
  virtual void emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) = 0;
  // An event just recorded in the run journal, with that row's position; lent for the call only.
  virtual void emit_journaled(const JournaledRunEvent& entry) = 0;
};

}  // namespace hadrel::agent_runtime
