// The I/O error carried by database errors: the platform's fine-grained kind,
// the operating-system error number when there is one, and a display text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <hadrel_util/io_error.hpp>

namespace hadrel::db {

// In the platform's order; the names are what file-operation errors display.
enum class DbIoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  Other,
};

// "NotFound", "StorageFull", ...
std::string_view db_io_error_kind_name(DbIoErrorKind kind) noexcept;
// The kind the platform assigns to an errno value (ENOSPC -> StorageFull, ...).
DbIoErrorKind db_io_error_kind_from_errno(int err) noexcept;

// A plain value; safe to copy and share between threads.
struct DbIoError {
  DbIoErrorKind kind = DbIoErrorKind::Other;
  std::optional<int> os_code;  // errno when the operating system reported it
  std::string message;         // the display text when os_code is absent

  static DbIoError from_errno(int err);
  static DbIoError from_error_code(const std::error_code& ec);
  static DbIoError make(DbIoErrorKind kind, std::string message);
  static DbIoError from_util(const hadrel::util::IoError& err);

  // "<system description> (os error N)" or the message.
  std::string text() const;
};

}  // namespace hadrel::db
