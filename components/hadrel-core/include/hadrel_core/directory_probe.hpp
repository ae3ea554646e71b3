// Proves a user directory is really writable before the core relies on it:
// create, write and flush, read back, rename and remove one probe file.
#pragma once

#include <expected>
#include <filesystem>

#include <hadrel_util/host_paths.hpp>

namespace hadrel::core {

// Every failure is a "userFiles" directory access error naming the step
// ("createFile", "writeFile", "readFile", "rename", "unlink") and the probe path.
// Nothing of the probe is left behind.
std::expected<void, util::DirectoryAccessError> write_probe_directory(const std::filesystem::path& directory);

}  // namespace hadrel::core
