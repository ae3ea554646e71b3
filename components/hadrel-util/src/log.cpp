#include <hadrel_util/log.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace hadrel::util {
namespace log_facade_detail {

// The one sink every target logger holds. Swapping what it forwards to is
// atomic, so sinks can be rebound while other threads are logging (a logger's
// own sink list may not be changed concurrently with its use).
class ForwardingSink final : public spdlog::sinks::sink {
 public:
  using SinkList = std::vector<spdlog::sink_ptr>;

  void set_targets(SinkList sinks) {
    targets_.store(std::make_shared<const SinkList>(std::move(sinks)), std::memory_order_release);
  }

  void log(const spdlog::details::log_msg& msg) override {
    const auto sinks = targets_.load(std::memory_order_acquire);
    for (const auto& sink : *sinks) {
      if (sink->should_log(msg.level)) sink->log(msg);
    }
  }

  void flush() override {
    const auto sinks = targets_.load(std::memory_order_acquire);
    for (const auto& sink : *sinks) sink->flush();
  }

  // Lines are formatted by the forwarded sinks themselves.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::atomic<std::shared_ptr<const SinkList>> targets_{std::make_shared<const SinkList>()};
};

struct LogRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<ForwardingSink> forward = std::make_shared<ForwardingSink>();
  spdlog::level::level_enum level = spdlog::level::off;
};

LogRegistry& log_registry() {
  // Never destroyed: threads may still log while statics are torn down at exit.
  static LogRegistry* registry = [] {
    auto* r = new LogRegistry();
    // spdlog's stock default logger writes to standard output.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(std::string()));
    return r;
  }();
  return *registry;
}

// Done before main as well, so a stray spdlog::info() early in start-up
// cannot reach standard output either.
[[maybe_unused]] const bool stock_default_logger_replaced = (log_registry(), true);

}  // namespace log_facade_detail

using log_facade_detail::log_registry;

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& registry = log_registry();
  std::lock_guard guard(registry.lock);
  if (auto it = registry.loggers.find(target); it != registry.loggers.end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(std::string(target), registry.forward);
  created->set_level(registry.level);
  registry.loggers.emplace(std::string(target), created);
  return created;
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum max_level) {
  auto& registry = log_registry();
  std::lock_guard guard(registry.lock);
  registry.forward->set_targets(std::move(sinks));
  registry.level = max_level;
  for (auto& [name, target_logger] : registry.loggers) target_logger->set_level(max_level);
}

}  // namespace hadrel::util
