// The core's log file: one "tolvane-core.log" in the data directory's log
// folder, one line per record, rotated by size, fed by every target logger of
// hadrel::util::logger once `init_logging` has run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace hadrel::app {

struct FileLoggerOptions {
  std::filesystem::path dir;
  std::string file_name = "tolvane-core.log";
  std::uint64_t max_bytes = 10485760;  // rotate before the live file passes this
  std::size_t keep = 5;                // live file plus keep - 1 rotated files
};

// The log file sink. Filtering, redaction and formatting run on the calling
// thread without a lock; size accounting, rotation and the write happen under
// the sink's own mutex, so lines never interleave. Safe for concurrent use.
class FileLogger final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Opens (creating when missing) the live file for appending; the directory
  // must exist.
  static std::expected<std::shared_ptr<FileLogger>, std::error_code> open(FileLoggerOptions options);

  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Whether a record of `level` under `target` is written: within the sink's
  // level, not the observability exporter's, and library chatter only at
  // warn and error.
  bool enabled(spdlog::level::level_enum level, std::string_view target) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  FileLogger(FileLoggerOptions options, int fd, std::uint64_t written);

  void append_line(std::string line);
  std::optional<std::string> rotate_locked();

  const FileLoggerOptions options_;
  std::mutex write_lock_;
  int fd_;                 // guarded by write_lock_; -1 after a failed rotation
  std::uint64_t written_;  // guarded by write_lock_
};

struct LogInitError {
  std::error_code source;
  std::string display() const;  // the I/O error's text
};

// Prepares the data directories, installs the log file as the sink of every
// target logger (once per process) together with the terminate hook, and logs
// the start-up lines. `mode` is the host mode named in them ("stdio").
std::expected<void, LogInitError> init_logging(std::string_view mode);

// Records a panic line at error level under "tolvane::panic" and flushes; the
// payload is redacted. Used by the terminate hook and by task panic guards.
void log_panic(std::string_view payload, std::string_view location);

}  // namespace hadrel::app

// Formats as the error's display text, for the boot's diagnostic line.
template <>
struct fmt::formatter<hadrel::app::LogInitError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const hadrel::app::LogInitError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
