// Where an installed expert lives: the id rule and the lookup of its folder
// under the experts directory (by folder name, or by the `id` or `slug` of
// its meta.json), confined to that directory. Reads the disk afresh on every
// call; no state.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hadrel::app::agent_context {

inline constexpr std::string_view kExpertInvalidId = "EXPERT_INVALID_ID";
inline constexpr std::string_view kExpertNotInstalled = "EXPERT_NOT_INSTALLED";
inline constexpr std::string_view kExpertPathUnavailable = "EXPERT_PATH_UNAVAILABLE";
inline constexpr std::string_view kExpertIdAmbiguous = "EXPERT_ID_AMBIGUOUS";

// Trimmed, 1 to 256 bytes, no "/" or "\", not "." or "..", no control characters.
bool expert_id_valid(std::string_view id);

// The experts directory of this process: "experts" in the data directory.
std::filesystem::path experts_directory();

// The canonical folder of the expert, or an error code above or an I/O error text.
std::expected<std::filesystem::path, std::string> resolve_expert_folder(const std::filesystem::path& experts_root,
                                                                        std::string_view id);

}  // namespace hadrel::app::agent_context
