#include <hadrel_lib/run/run_event_publisher.hpp>

#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sinks.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app {
namespace run_event_publisher_detail {

using agent_runtime::ArtifactDeliveredEvent;
using agent_runtime::ArtifactEvent;

// The class of a delivered file judged from its logical path (or its path).
types::ArtifactClass delivered_class(const ArtifactDeliveredEvent& e) {
  return types::classify_artifact_path(e.logical_path.empty() ? e.path : e.logical_path, e.kind);
}

// The tier an artifact event is shown at; none for an artifact without one.
std::optional<std::string> effective_tier(const agent_runtime::RunEvent& event) {
  if (const auto* a = event.get_if<ArtifactEvent>()) return a->delivery_tier;
  if (const auto* d = event.get_if<ArtifactDeliveredEvent>()) {
    if (d->delivery_tier) return d->delivery_tier;
    return std::string(delivered_class(*d).role_word());
  }
  return std::nullopt;
}

bool is_primary_document(const agent_runtime::RunEvent& event) {
  if (const auto* a = event.get_if<ArtifactEvent>()) {
    return a->delivery_tier == "primary" && a->presentation_kind == "document";
  }
  if (const auto* d = event.get_if<ArtifactDeliveredEvent>()) {
    return d->delivery_tier == "primary" && delivered_class(*d).kind_word() == "document";
  }
  return false;
}

bool is_provisional(const agent_runtime::RunEvent& event) {
  const auto* a = event.get_if<ArtifactEvent>();
  return a && a->tier_provisional == true;
}

std::optional<device_agent::RunEventItem> item_of(const agent_runtime::RunEvent& event,
                                                  std::optional<RunJournalPosition> position) {
  auto payload = agent_runtime::serialize_run_event_text(event);
  if (!payload) return std::nullopt;
  // The item's run id is the payload's runId: the event's own, repaired as every text of the payload is.
  const std::string& run_id = event.run_id();
  device_agent::RunEventItem item{util::is_valid_utf8(run_id) ? run_id : util::utf8_lossy(run_id),
                                  std::make_shared<const std::string>(std::move(*payload)), std::nullopt,
                                  std::nullopt, std::nullopt};
  if (position) {
    item.journal_id = position->journal_id;
    item.state_version = position->state_version;
    item.generation = position->generation;
  }
  return item;
}

}  // namespace run_event_publisher_detail

RunEventPublisher::RunEventPublisher(std::shared_ptr<device_agent::HostEventBus> bus, bool include_intermediate)
    : bus_(std::move(bus)), include_intermediate_(include_intermediate) {}

void RunEventPublisher::emit(agent_runtime::RunEvent event) {
  if (const auto* question = event.get_if<agent_runtime::QuestionRequestEvent>()) {
    agent_runtime::record_question_request_payload(*question);
  }
  publish_event(event, std::nullopt);
}

void RunEventPublisher::emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) {
  emit(std::move(event));
}

void RunEventPublisher::emit_journaled(const agent_runtime::JournaledRunEvent& entry) {
  publish_event(entry.event, RunJournalPosition{entry.journal_id, entry.state_version, entry.generation});
}

void RunEventPublisher::send(device_agent::RunEventItem item) const { bus_->send(std::move(item)); }

void RunEventPublisher::publish_event(const agent_runtime::RunEvent& event,
                                      std::optional<RunJournalPosition> position) {
  namespace d = run_event_publisher_detail;
  using Kind = agent_runtime::RunEventKind;
  const Kind kind = event.kind();
  if (!include_intermediate_ && (kind == Kind::artifact || kind == Kind::artifact_delivered)) {
    const auto tier = d::effective_tier(event);
    if (tier == "hidden" || tier == "intermediate") return;
  }
  auto item = d::item_of(event, position);
  if (include_intermediate_) {
    if (item) send(std::move(*item));
    return;
  }

  const bool own_key = kind == Kind::error || kind == Kind::done || kind == Kind::artifact ||
                       kind == Kind::artifact_delivered;
  std::optional<std::string> key;
  if (own_key) {
    key = event.run_id();
  } else if (item) {
    key = item->run_id;
  }

  if (d::is_provisional(event)) {
    if (key && item) {
      std::lock_guard guard(held_mutex_);
      held_[*key].push_back(std::move(*item));
    }
    return;
  }
  if (d::is_primary_document(event)) {
    // A primary document supersedes the provisional files of its run.
    if (key) {
      std::lock_guard guard(held_mutex_);
      if (auto held = held_.find(*key); held != held_.end()) held_.erase(held);
    }
    if (item) send(std::move(*item));
    return;
  }
  if (kind == Kind::error || kind == Kind::done) {
    std::vector<device_agent::RunEventItem> flushed;
    if (key) {
      std::lock_guard guard(held_mutex_);
      if (auto held = held_.find(*key); held != held_.end()) {
        flushed = std::move(held->second);
        held_.erase(held);
      }
    }
    for (auto& held_item : flushed) send(std::move(held_item));
  }
  if (item) send(std::move(*item));
}

StdioRunEventChain build_stdio_run_event_chain(std::shared_ptr<device_agent::HostEventBus> bus,
                                               std::shared_ptr<agent_runtime::RunEventSink> observability) {
  StdioRunEventChain chain;
  chain.admitted_runs = std::make_shared<agent_runtime::AdmittedRunRegistry>();
  chain.publisher = std::make_shared<RunEventPublisher>(std::move(bus), false);
  auto fan_out = std::make_shared<agent_runtime::FanOutRunEventSink>(chain.publisher, std::move(observability));
  chain.sink = std::make_shared<agent_runtime::FilteringRunEventSink>(std::move(fan_out), chain.admitted_runs);
  return chain;
}

}  // namespace hadrel::app
