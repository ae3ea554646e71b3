// Framed non-user text of a request: the memory-context block recalled for a
// run (made well-formed, nested tags neutralised, capped and marked as data),
// the request's internal-context text that notices are appended to, and the
// labels under which follow-up sources are wrapped. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

inline constexpr std::size_t kMemoryContextBodyChars = 12000;
inline constexpr std::string_view kMemoryContextCloseTag = "</memory-context>";

// The normalised block, or none when the text is not a memory-context block.
std::optional<std::string> normalize_memory_context_block(std::string_view text);

// Adds one notice block to the request's internal-context text.
void append_internal_context_block(std::string& request_text, std::string_view block);

// The text wrapped under its source's label ("goal", "delivery", "quality",
// "attachment", "completion"); unchanged when already framed or unlabelled.
std::string internal_context_label(std::string_view source, std::string_view text);

}  // namespace hadrel::agent_core
