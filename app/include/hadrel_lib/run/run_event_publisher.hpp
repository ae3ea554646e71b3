// Publishes run events to the shell: every event becomes the run-event item of
// the host-event bus, which the stdio event writer turns into event.agent.
// Artifacts that are only provisional are held back until the run ends; hidden
// and intermediate ones are not shown at all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <device_agent/host_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>

namespace hadrel::agent_runtime {
class AdmittedRunRegistry;
}

namespace hadrel::app {

// Where a journalled event stands in the run journal.
struct RunJournalPosition {
  std::int64_t journal_id;
  std::int64_t state_version;
  std::int64_t generation;
};

// Safe for concurrent use.
class RunEventPublisher final : public agent_runtime::RunEventSink {
 public:
  // With `include_intermediate` no artifact is filtered and nothing is held.
  explicit RunEventPublisher(std::shared_ptr<device_agent::HostEventBus> bus, bool include_intermediate = false);

  // A question_request first updates the pending question it belongs to.
  void emit(agent_runtime::RunEvent event) override;
  // The two numbers are not used here.
  void emit_at(agent_runtime::RunEvent event, std::uint64_t first, std::uint64_t second) override;
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override;

 private:
  void publish_event(const agent_runtime::RunEvent& event, std::optional<RunJournalPosition> position);
  void send(device_agent::RunEventItem item) const;

  std::shared_ptr<device_agent::HostEventBus> bus_;
  bool include_intermediate_;
  std::mutex held_mutex_;
  std::map<std::string, std::vector<device_agent::RunEventItem>, std::less<>> held_;  // run id -> provisional items
};

// The chain the stdio host puts in front of the shell: the filter of admitted
// runs, then the fan-out to the publisher and the observability sink.
struct StdioRunEventChain {
  std::shared_ptr<agent_runtime::AdmittedRunRegistry> admitted_runs;
  std::shared_ptr<RunEventPublisher> publisher;
  std::shared_ptr<agent_runtime::RunEventSink> sink;  // the front of the chain; runs emit here
};

// `observability` may be null (no observability sink in this process).
StdioRunEventChain build_stdio_run_event_chain(std::shared_ptr<device_agent::HostEventBus> bus,
                                               std::shared_ptr<agent_runtime::RunEventSink> observability);

}  // namespace hadrel::app
