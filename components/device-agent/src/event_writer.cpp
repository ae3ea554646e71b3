#include <device_agent/event_writer.hpp>

#include <nlohmann/json.hpp>

#include <device_agent/rpc_envelope.hpp>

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

    std::string body;
    bool encoded = false;
    if (const auto* lagged = std::get_if<hadrel::util::BroadcastLagged>(&*item)) {
      const HostEventNotification note = lag_notification(lagged->lost);
      encoded = encode_rpc_notification(note.method, note.params, body);
    } else {
      encoded = encode_host_event(std::get<HostAgentEvent>(*item), body);
    }
    if (!encoded) {
      raise_stdio_exit(exit_signal, StdioExitReason::EventWriteFailure, IoKind::Other);
      co_return;
    }
    auto written = co_await writer.write_frame(std::move(body));
    if (!written) {
      raise_stdio_exit(exit_signal, StdioExitReason::EventWriteFailure, written.error().kind);
      co_return;
    }
  }
}

}  // namespace hadrel::device_agent
