// Registration of a file that a tool wrote as a delivery candidate of the run:
// its kind, display name, resolved path and area, with the purpose the call
// declared. Thread-safe through the run's registry lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_types/artifact_listing.hpp>

namespace hadrel::extensions {

// Fails with the refusal text when the path cannot be resolved for writing.
// A context without a delivery registry registers nothing.
std::expected<void, std::string> record_tool_file_write(const tools_core::ToolContext& context, std::string_view kind,
                                                        std::string_view display_name, std::string_view resolved_path,
                                                        std::optional<types::ArtifactPurpose> purpose);

}  // namespace hadrel::extensions
