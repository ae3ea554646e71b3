// Keeps the synced model-profile file of a profile directory in step with the
// gateway catalogue, guarded by a fingerprint file so the same catalogue never
// rewrites it twice. Never fails: every problem is one line on standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <hadrel_device/model_profiles.hpp>

namespace hadrel::device {

// 64 lower-case hex digits over the catalogue's sorted entry lines.
std::string catalogue_fingerprint(const std::vector<CatalogueModel>& models);

// Blocking file work on the calling thread.
void sync_model_profiles(const std::filesystem::path& profile_dir, const std::vector<CatalogueModel>& models);

}  // namespace hadrel::device
