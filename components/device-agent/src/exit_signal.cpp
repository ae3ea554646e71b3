#include <device_agent/exit_signal.hpp>

#include <fmt/format.h>

#include <hadrel_util/stderr_line.hpp>

namespace hadrel::device_agent {

std::string_view stdio_exit_reason_name(StdioExitReason reason) noexcept {
  switch (reason) {
    case StdioExitReason::ControlShutdown: return "controlShutdown";
    case StdioExitReason::ResponseWriteFailure: return "responseWriteFailure";
    case StdioExitReason::EventWriteFailure: return "eventWriteFailure";
  }
  return "controlShutdown";
}

void print_stdio_exit_line(std::string_view reason, std::optional<IoKind> kind) {
  const std::string kind_text = kind ? fmt::format("Some({})", io_kind_name(*kind)) : std::string("None");
  hadrel::util::write_stderr_line(fmt::format("hadrel_stdio event=exit reason={} io_kind={}", reason, kind_text));
}

std::optional<StdioExitRecord> StdioExitSignal::value() const {
  std::lock_guard guard(mutex_);
  return value_;
}

void raise_stdio_exit(StdioExitSignal& signal, StdioExitReason reason, std::optional<IoKind> kind) {
  {
    std::lock_guard guard(signal.mutex_);
    if (signal.value_) return;
    signal.value_ = StdioExitRecord{reason, kind};
  }
  if (signal.on_change_) signal.on_change_();
  print_stdio_exit_line(stdio_exit_reason_name(reason),
                        reason == StdioExitReason::ControlShutdown ? std::nullopt : kind);
}

}  // namespace hadrel::device_agent
