// The browser's procedure memory switch: where remembered page procedures are
// kept, and turning the memory on (the store directory attached) or off (the
// remembered procedures removed). One process-wide state behind its own lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace hadrel::browser {

// The folder of remembered procedures inside a store directory.
inline constexpr const char* kProcedureFolder = "procedures";

// Enabling creates and attaches `store_dir`/procedures; disabling detaches it
// and removes that folder with its files. An error text when the files cannot
// be created or removed.
std::expected<void, std::string> set_browser_procedure_memory(bool enabled, const std::filesystem::path& store_dir);

// The attached store folder; none while the memory is off.
std::optional<std::filesystem::path> browser_procedure_store();

}  // namespace hadrel::browser
