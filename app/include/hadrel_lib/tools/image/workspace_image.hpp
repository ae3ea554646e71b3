// A workspace image prepared for the model's vision input: read with a size
// cap (inside the file jail when one is given), decoded under the decoder
// limits and re-encoded within the vision budget. Blocking; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::tools_image {

// The attachment (caption: the media type; note: what was sent), or the
// failure text for the model.
std::expected<tools_core::ToolImageAttachment, std::string> load_workspace_image(
    const std::string& resolved_path, std::string_view typed_path, std::string_view extension,
    const std::optional<std::string>& jail_root);

}  // namespace hadrel::app::tools_image
