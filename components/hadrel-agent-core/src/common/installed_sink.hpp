// One process-wide sink that the application installs at start-up; reports
// made before (or without) an installation are dropped. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace hadrel::agent_core::detail {

template <class Sink>
class InstalledSink {
 public:
  static void install(std::shared_ptr<Sink> sink) {
    auto& slot = instance();
    std::lock_guard lock(slot.mutex_);
    slot.sink_ = std::move(sink);
  }

  static bool installed() {
    auto& slot = instance();
    std::lock_guard lock(slot.mutex_);
    return slot.sink_ != nullptr;
  }

  // The record goes to the sink outside the lock, so a slow sink holds up no installer.
  template <class Record>
  static void record(Record record) {
    std::shared_ptr<Sink> sink;
    {
      auto& slot = instance();
      std::lock_guard lock(slot.mutex_);
      sink = slot.sink_;
    }
    if (sink) sink->record(std::move(record));
  }

 private:
  static InstalledSink& instance() {
    static InstalledSink slot;
    return slot;
  }

  std::mutex mutex_;
  std::shared_ptr<Sink> sink_;  // GUARDED_BY(mutex_)
};

}  // namespace hadrel::agent_core::detail
