// I/O failures of the stdio host, classified the way its diagnostics name them.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::device_agent {

enum class IoKind {
  NotFound,
  PermissionDenied,
  BrokenPipe,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};

// Upper camel case name of the kind ("BrokenPipe", "TimedOut", ...).
std::string_view io_kind_name(IoKind kind) noexcept;

IoKind io_kind_from_errno(int err) noexcept;

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;

  static IoError from_errno(int err);
};

}  // namespace hadrel::device_agent
