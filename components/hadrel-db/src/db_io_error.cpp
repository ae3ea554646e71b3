#include <hadrel_db/db_io_error.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <hadrel_util/io_error.hpp>

namespace hadrel::db {
namespace db_io_error_detail {

constexpr std::array<std::string_view, 42> kKindNames = {
    "NotFound",           "PermissionDenied",   "ConnectionRefused", "ConnectionReset",
    "HostUnreachable",    "NetworkUnreachable", "ConnectionAborted", "NotConnected",
    "AddrInUse",          "AddrNotAvailable",   "NetworkDown",       "BrokenPipe",
    "AlreadyExists",      "WouldBlock",         "NotADirectory",     "IsADirectory",
    "DirectoryNotEmpty",  "ReadOnlyFilesystem", "FilesystemLoop",    "StaleNetworkFileHandle",
    "InvalidInput",       "InvalidData",        "TimedOut",          "WriteZero",
    "StorageFull",        "NotSeekable",        "QuotaExceeded",     "FileTooLarge",
    "ResourceBusy",       "ExecutableFileBusy", "Deadlock",          "CrossesDevices",
    "TooManyLinks",       "InvalidFilename",    "ArgumentListTooLong", "Interrupted",
    "Unsupported",        "UnexpectedEof",      "OutOfMemory",       "InProgress",
    "TooManyOpenFiles",   "Other",
};

}  // namespace db_io_error_detail

std::string_view db_io_error_kind_name(DbIoErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < db_io_error_detail::kKindNames.size() ? db_io_error_detail::kKindNames[i] : "Other";
}

DbIoErrorKind db_io_error_kind_from_errno(int err) noexcept {
  using K = DbIoErrorKind;
  switch (err) {
    case E2BIG: return K::ArgumentListTooLong;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case EBUSY: return K::ResourceBusy;
    case ECONNABORTED: return K::ConnectionAborted;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EDEADLK: return K::Deadlock;
    case EDQUOT: return K::QuotaExceeded;
    case EEXIST: return K::AlreadyExists;
    case EFBIG: return K::FileTooLarge;
    case EHOSTUNREACH: return K::HostUnreachable;
    case EINTR: return K::Interrupted;
    case EINVAL: return K::InvalidInput;
    case EISDIR: return K::IsADirectory;
    case ELOOP: return K::FilesystemLoop;
    case ENOENT: return K::NotFound;
    case ENOMEM: return K::OutOfMemory;
    case ENOSPC: return K::StorageFull;
    case ENOSYS: return K::Unsupported;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case ENETDOWN: return K::NetworkDown;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ENOTCONN: return K::NotConnected;
    case ENOTDIR: return K::NotADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EPIPE: return K::BrokenPipe;
    case EROFS: return K::ReadOnlyFilesystem;
    case ESPIPE: return K::NotSeekable;
    case ESTALE: return K::StaleNetworkFileHandle;
    case ETIMEDOUT: return K::TimedOut;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EXDEV: return K::CrossesDevices;
    case EINPROGRESS: return K::InProgress;
    case EMFILE: return K::TooManyOpenFiles;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EAGAIN: return K::WouldBlock;
    default: return K::Other;
  }
}

DbIoError DbIoError::from_errno(int err) {
  return DbIoError{db_io_error_kind_from_errno(err), err, {}};
}

DbIoError DbIoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return make(DbIoErrorKind::Other, ec.message());
}

DbIoError DbIoError::make(DbIoErrorKind kind, std::string message) {
  return DbIoError{kind, std::nullopt, std::move(message)};
}

DbIoError DbIoError::from_util(const hadrel::util::IoError& err) {
  if (err.is_os_error()) return from_errno(err.os_error);
  using UK = hadrel::util::IoErrorKind;
  DbIoErrorKind kind = DbIoErrorKind::Other;
  switch (err.kind) {
    case UK::NotFound: kind = DbIoErrorKind::NotFound; break;
    case UK::PermissionDenied: kind = DbIoErrorKind::PermissionDenied; break;
    case UK::AlreadyExists: kind = DbIoErrorKind::AlreadyExists; break;
    case UK::InvalidInput: kind = DbIoErrorKind::InvalidInput; break;
    case UK::InvalidData: kind = DbIoErrorKind::InvalidData; break;
    case UK::Other: kind = DbIoErrorKind::Other; break;
  }
  return make(kind, err.message);
}

std::string DbIoError::text() const {
  if (os_code) return util::os_error_text(*os_code);
  return message;
}

}  // namespace hadrel::db
