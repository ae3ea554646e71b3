// Folding of the document specifications that models write for the document
// generator into its canonical form: a top-level `blocks` array of
// {type, text} blocks with a small vocabulary of types. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::app::tools_fs {

// The rewritten JSON text (pretty, two-space indentation), or none when the
// file is not a "*spec*.json" specification or nothing had to change. Never fails.
std::optional<std::string> normalize_document_spec(std::string_view path, std::string_view content);

// Appends the blocks of one section to `blocks`.
void section_to_blocks(const nlohmann::json& section, nlohmann::json& blocks);

nlohmann::json paragraph_block(std::string text);

}  // namespace hadrel::app::tools_fs
