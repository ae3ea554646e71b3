// Proves a user directory is really writable before the core relies on it:
// create, write and flush, read back, rename and remove one probe file.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include <hadrel_util/host_paths.hpp>

namespace hadrel::core {

// Every failure is a "userFiles" directory access error naming the step
// ("createFile", "writeFile", "readFile", "rename", "unlink") and the probe path.
// Nothing of the probe is left behind.
std::expected<void, util::DirectoryAccessError> write_probe_directory(const std::filesystem::path& directory);

// The same probe with its file names chosen up front: run() then allocates
// nothing, so a short-lived plain thread can run it (the flush to the device is
// the slow part, and probes of different directories overlap). REQUIRES:
// external synchronization; result() after run() has returned.
class DirectoryProbe {
 public:
  explicit DirectoryProbe(const std::filesystem::path& directory);

  void run() noexcept;
  std::expected<void, util::DirectoryAccessError> result() const;

 private:
  std::filesystem::path probe_;
  std::filesystem::path target_;
  const char* failed_operation_ = nullptr;
  std::error_code error_;
};

}  // namespace hadrel::core
