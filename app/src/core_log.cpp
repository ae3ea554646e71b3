#include <hadrel_lib/logging/core_log.hpp>

#include <hadrel_channels/log_redaction.hpp>
#include <hadrel_lib/version.hpp>
#include <hadrel_util/debug_switch.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/thread_name.hpp>

#include <cstdlib>
#include <exception>

namespace hadrel::app {
namespace core_log_detail {

// The installed log file: set once, never removed (threads may log until exit).
struct InstalledLogFile {
  std::mutex lock;
  std::shared_ptr<FileLogger> sink;
};

InstalledLogFile& installed_log_file() {
  static auto* slot = new InstalledLogFile();
  return *slot;
}

std::terminate_handler previous_terminate_handler = nullptr;

std::string current_exception_text() {
  const auto current = std::current_exception();
  if (!current) return "non-string panic payload";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    if (text != nullptr) return text;
  } catch (...) {
  }
  return "non-string panic payload";
}

[[noreturn]] void log_and_terminate() {
  try {
    log_panic(current_exception_text(), "unknown:0:0");
  } catch (...) {
    // The process is ending either way; the previous handler still runs.
  }
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  std::abort();
}

void install_terminate_hook() {
  static std::once_flag once;
  std::call_once(once, [] { previous_terminate_handler = std::set_terminate(&log_and_terminate); });
}

}  // namespace core_log_detail

std::string LogInitError::display() const { return util::io_error_text(source); }

std::expected<void, LogInitError> init_logging(std::string_view mode) {
  const util::HostPaths paths = util::resolve_startup_paths();
  const auto prepared = util::ensure_data_dirs(paths);
  if (!prepared) util::write_stderr_line("[tolvane] ensure data dirs failed: " + prepared.error().display());

  {
    auto& slot = core_log_detail::installed_log_file();
    std::lock_guard guard(slot.lock);
    if (!slot.sink) {
      if (auto made = util::create_dir_all_owned(paths.logs_dir); !made) {
        return std::unexpected(LogInitError{made.error()});
      }
      auto opened = FileLogger::open(FileLoggerOptions{.dir = paths.logs_dir});
      if (!opened) return std::unexpected(LogInitError{opened.error()});
      const auto max_level = util::debug_enabled() ? spdlog::level::debug : spdlog::level::info;
      (*opened)->set_level(max_level);
      slot.sink = *opened;
      util::set_log_sinks({slot.sink}, max_level);
      core_log_detail::install_terminate_hook();
    }
  }

  const auto lifecycle = util::logger("tolvane::lifecycle");
  if (!prepared) lifecycle->error("startup directory preparation failed error={}", prepared.error().display());
  lifecycle->info("application starting version={} data_dir={} log_dir={} host={}", kCoreVersion,
                  util::display_path(paths.data_dir), util::display_path(paths.logs_dir), mode);
  lifecycle->info("startup paths db={} workspace={} artifacts={}", util::display_path(paths.db_path),
                  util::display_path(paths.workspace_dir), util::display_path(paths.artifacts_dir));
  return {};
}

void log_panic(std::string_view payload, std::string_view location) {
  const auto panic_logger = util::logger("tolvane::panic");
  if (panic_logger->should_log(spdlog::level::err)) {
    panic_logger->error("panic thread={} location={} payload={}", util::current_thread_name(), location,
                        channels::redact_channel_log_text(payload));
  }
  panic_logger->flush();
}

}  // namespace hadrel::app
