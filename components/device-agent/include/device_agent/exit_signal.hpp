// The one-shot cell through which request tasks and the event writer tell the
// read loop that serving must end.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <device_agent/io_error.hpp>

namespace hadrel::device_agent {

enum class StdioExitReason { ControlShutdown = 0, ResponseWriteFailure = 1, EventWriteFailure = 2 };

std::string_view stdio_exit_reason_name(StdioExitReason reason) noexcept;

struct StdioExitRecord {
  StdioExitReason reason;
  std::optional<IoKind> kind;
};

// Prints "hadrel_stdio event=exit reason=<reason> io_kind=None|Some(<Kind>)".
void print_stdio_exit_line(std::string_view reason, std::optional<IoKind> kind);

// Safe for concurrent use. The first recorded value wins; later ones are ignored.
class StdioExitSignal {
 public:
  // `on_change` runs once, after the first value is stored (outside the lock).
  explicit StdioExitSignal(std::function<void()> on_change = {}) : on_change_(std::move(on_change)) {}

  std::optional<StdioExitRecord> value() const;

 private:
  friend void raise_stdio_exit(StdioExitSignal&, StdioExitReason, std::optional<IoKind>);
  mutable std::mutex mutex_;
  std::optional<StdioExitRecord> value_;
  std::function<void()> on_change_;
};

// Records the pair unless one is recorded already, then prints the exit line.
void raise_stdio_exit(StdioExitSignal& signal, StdioExitReason reason, std::optional<IoKind> kind);

}  // namespace hadrel::device_agent
