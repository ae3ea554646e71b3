// The sinks that wrap others: the filter in front of the stdio chain, which
// lets through only events of admitted runs (and the resolutions of
// permission requests it forwarded), and the fan-out that hands every event
// to two sinks. Both are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <hadrel_agent_runtime/run_event_sink.hpp>

namespace hadrel::agent_runtime {

// The run ids started through the stdio host. The agent backend adds every run
// it starts; the filter removes a run with its `done`. Safe for concurrent use.
class AdmittedRunRegistry {
 public:
  void admit(std::string run_id);
  void remove(std::string_view run_id);
  bool contains(std::string_view run_id) const;

  // Calls `f(admitted)` with the registry's lock held.
  template <class F>
  decltype(auto) with_admission(std::string_view run_id, F&& f) const {
    std::lock_guard guard(mutex_);
    return f(ids_.contains(run_id));
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

class FilteringRunEventSink final : public RunEventSink {
 public:
  FilteringRunEventSink(std::shared_ptr<RunEventSink> next, std::shared_ptr<AdmittedRunRegistry> admitted);

  void emit(RunEvent event) override;
  void emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) override;
  void emit_journaled(const JournaledRunEvent& entry) override;

 private:
  bool passes(const RunEvent& event);

  std::shared_ptr<RunEventSink> next_;
  std::shared_ptr<AdmittedRunRegistry> admitted_;
  // Taken after the registry's lock, never before it.
  std::mutex pending_mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> pending_requests_;  // run id -> request ids
};

// Hands each event to `first` and then to `second` (when there is one).
class FanOutRunEventSink final : public RunEventSink {
 public:
  FanOutRunEventSink(std::shared_ptr<RunEventSink> first, std::shared_ptr<RunEventSink> second);

  void emit(RunEvent event) override;
  void emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) override;
  void emit_journaled(const JournaledRunEvent& entry) override;

 private:
  std::shared_ptr<RunEventSink> first_;
  std::shared_ptr<RunEventSink> second_;
};

}  // namespace hadrel::agent_runtime
