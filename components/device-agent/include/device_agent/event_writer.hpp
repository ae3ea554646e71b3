// The task that turns host events into event.agent / event.product notifications.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <device_agent/exit_signal.hpp>
#include <device_agent/host_event.hpp>
#include <device_agent/output_writer.hpp>

namespace hadrel::device_agent {

// Set once by the drain; the writer ends after writing what is already queued.
struct WriterStopSignal {
  std::atomic<bool> stopped{false};
};

// Runs until the stop signal is set (and the queue is empty), the bus closes,
// or a write fails (recorded as eventWriteFailure). To wake a waiting writer
// after setting the stop signal, notify `events.waker()`.
boost::asio::awaitable<void> run_stdio_event_writer(HostEventBus::Receiver events,
                                                    std::shared_ptr<WriterStopSignal> stop, OutputWriter& writer,
                                                    StdioExitSignal& exit_signal);

}  // namespace hadrel::device_agent
