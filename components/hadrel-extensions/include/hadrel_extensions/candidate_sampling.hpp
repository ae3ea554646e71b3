// Sampling of delivery candidate files: each named file that exists as a
// regular file (a symbolic link is not followed) and is not already in the
// ledger becomes one candidate with its kind word and display name.
// Blocks on the file system; run it on the blocking pool. Thread-safe.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include <hadrel_tools_core/types/delivery_candidates.hpp>

namespace hadrel::extensions {

// `known` holds normalised artifact paths; each path is sampled once.
std::expected<std::vector<tools_core::SampledCandidate>, std::string> sample_candidate_contents(
    const std::vector<std::string>& paths, const std::set<std::string>& known);

}  // namespace hadrel::extensions
