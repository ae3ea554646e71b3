#include <device_agent/event_writer.hpp>

#include <nlohmann/json.hpp>

namespace hadrel::device_agent {

boost::asio::awaitable<void> run_stdio_event_writer(HostEventBus::Receiver events,
                                                    std::shared_ptr<WriterStopSignal> stop, OutputWriter& writer,
                                                    StdioExitSignal& exit_signal) {
  for (;;) {
    // Events are always preferred over the stop signal, so everything queued
    // before the stop is still written.
    auto item = events.try_recv();
    if (!item) {
      if (stop->stopped.load()) co_return;
      co_await events.waker()->wait();
      continue;
    }
    if (std::holds_alternative<hadrel::util::BroadcastClosed>(*item)) co_return;

    HostEventNotification note =
        std::holds_alternative<hadrel::util::BroadcastLagged>(*item)
            ? lag_notification(std::get<hadrel::util::BroadcastLagged>(*item).lost)
            : host_event_notification(std::move(std::get<HostAgentEvent>(*item)));
    auto written = co_await write_stdio_notification(writer, note.method, note.params);
    if (!written) {
      raise_stdio_exit(exit_signal, StdioExitReason::EventWriteFailure, written.error().kind);
      co_return;
    }
  }
}

}  // namespace hadrel::device_agent
