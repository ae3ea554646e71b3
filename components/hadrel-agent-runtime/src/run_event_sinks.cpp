#include <hadrel_agent_runtime/run_event_sinks.hpp>

#include <hadrel_agent_runtime/run_event.hpp>

namespace hadrel::agent_runtime {

void AdmittedRunRegistry::admit(std::string run_id) {
  std::lock_guard guard(mutex_);
  ids_.insert(std::move(run_id));
}

void AdmittedRunRegistry::remove(std::string_view run_id) {
  std::lock_guard guard(mutex_);
  if (auto found = ids_.find(run_id); found != ids_.end()) ids_.erase(found);
}

bool AdmittedRunRegistry::contains(std::string_view run_id) const {
  std::lock_guard guard(mutex_);
  return ids_.contains(run_id);
}

FilteringRunEventSink::FilteringRunEventSink(std::shared_ptr<RunEventSink> next,
                                             std::shared_ptr<AdmittedRunRegistry> admitted)
    : next_(std::move(next)), admitted_(std::move(admitted)) {}

bool FilteringRunEventSink::passes(const RunEvent& event) {
  if (const auto* request = event.get_if<PermissionRequestEvent>()) {
    return admitted_->with_admission(request->run_id, [&](bool admitted) {
      if (!admitted) return false;
      std::lock_guard guard(pending_mutex_);
      pending_requests_[request->run_id].insert(request->request_id);
      return true;
    });
  }
  if (const auto* resolved = event.get_if<PermissionResolvedEvent>()) {
    // Only the resolution of a request this sink let through, and only once.
    std::lock_guard guard(pending_mutex_);
    auto run = pending_requests_.find(resolved->run_id);
    if (run == pending_requests_.end() || run->second.erase(resolved->request_id) == 0) return false;
    if (run->second.empty()) pending_requests_.erase(run);
    return true;
  }
  if (const auto* done = event.get_if<DoneEvent>()) {
    admitted_->remove(done->run_id);
    std::lock_guard guard(pending_mutex_);
    if (auto run = pending_requests_.find(done->run_id); run != pending_requests_.end()) pending_requests_.erase(run);
    return true;
  }
  // The serialised form's runId is always the event's own run id.
  return admitted_->contains(event.run_id());
}

void FilteringRunEventSink::emit(RunEvent event) {
  if (passes(event)) next_->emit(std::move(event));
}

void FilteringRunEventSink::emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) {
  if (passes(event)) next_->emit_at(std::move(event), first, second);
}

void FilteringRunEventSink::emit_journaled(const JournaledRunEvent& entry) {
  if (passes(entry.event)) next_->emit_journaled(entry);
}

FanOutRunEventSink::FanOutRunEventSink(std::shared_ptr<RunEventSink> first, std::shared_ptr<RunEventSink> second)
    : first_(std::move(first)), second_(std::move(second)) {}

void FanOutRunEventSink::emit(RunEvent event) {
  if (!second_) {
    first_->emit(std::move(event));
    return;
  }
  first_->emit(clone_run_event(event));
  second_->emit(std::move(event));
}

void FanOutRunEventSink::emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) {
  if (!second_) {
    first_->emit_at(std::move(event), first, second);
    return;
  }
  first_->emit_at(clone_run_event(event), first, second);
  second_->emit_at(std::move(event), first, second);
}

void FanOutRunEventSink::emit_journaled(const JournaledRunEvent& entry) {
  first_->emit_journaled(entry);
  if (second_) second_->emit_journaled(entry);
}

}  // namespace hadrel::agent_runtime
