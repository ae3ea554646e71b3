// A run-event sink that keeps what reached it, and a clock the test moves by
// hand. Shared by the tests of the model call and its stream handling.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>

namespace hadrel::app::run_event_recorder {

// Safe for concurrent use.
class RecordingRunEventSink final : public agent_runtime::RunEventSink {
 public:
  void emit(agent_runtime::RunEvent event) override { keep(std::move(event)); }
  void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { keep(std::move(event)); }
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override {
    keep(agent_runtime::clone_run_event(entry.event));
  }

  // The events as the shell receives them.
  std::vector<nlohmann::json> json() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) out.push_back(*agent_runtime::serialize_run_event(e));
    return out;
  }
  // The `type` words in order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : json()) out.push_back(e["type"].get<std::string>());
    return out;
  }
  // The events of one type, as JSON.
  std::vector<nlohmann::json> of_type(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (auto& e : json())
      if (e["type"] == type) out.push_back(std::move(e));
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  void keep(agent_runtime::RunEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<agent_runtime::RunEvent> events_;
};

// A steady clock that moves only when told to.
struct ManualClock {
  std::chrono::steady_clock::time_point at{std::chrono::seconds(1000)};
  std::chrono::steady_clock::time_point now() const { return at; }
  void advance(std::chrono::milliseconds d) { at += d; }
};

}  // namespace hadrel::app::run_event_recorder
