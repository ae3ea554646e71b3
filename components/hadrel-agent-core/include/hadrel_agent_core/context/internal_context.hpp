// Internal-context blocks: machine-made context inside message text, opened by
// `<hadrel_internal_context source="...">` and closed by
// `</hadrel_internal_context>`. Recognising and stripping them is shared with
// the session store, so every layer gives the same answer. Pure; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_core/history_visibility.hpp>

namespace hadrel::agent_core {

using core::is_internal_context_only;
using core::is_known_internal_source;
using core::is_user_authored_message;
using core::kInternalContextCloseTag;
using core::kInternalContextOpenTag;
using core::visible_reply_text;

// The block for `source` around the trimmed text with every closing tag taken
// out of it; empty when nothing but white space is left.
std::string wrap_internal_context(std::string_view source, std::string_view text);

// `<hadrel_internal_context source="S">` for a source name S.
std::string internal_context_open_tag(std::string_view source);

// The text with every occurrence of `needle` removed.
std::string remove_all(std::string_view text, std::string_view needle);

// Source kinds of the blocks this layer writes.
inline constexpr std::string_view kCompactSource = "compact";
inline constexpr std::string_view kWorldStateSource = "world_state";
inline constexpr std::string_view kSystemEventSource = "system_event";
inline constexpr std::string_view kDynamicSource = "dynamic";

// The text with every complete internal-context block removed (the session
// store's rule); empty when nothing but white space remains.
std::string remove_internal_context_blocks(std::string_view text);

// The rendered durable-context section of a name ("checkpoint", "notes",
// "todos", "tasks"), or none when the section is absent.
using DurableSectionRenderer = std::function<std::optional<std::string>(std::string_view section)>;

// The four durable sections joined by blank lines, wrapped as "world_state";
// empty when no section is present.
std::string world_state_block(const DurableSectionRenderer& render);

// Tool-protocol text, nothing but internal blocks, or a bare list of
// numbered tool steps that names no delivered file.
bool looks_like_status_text(std::string_view text);

// The answer text without internal blocks; empty when it is status text.
std::string strip_internal_context(std::string_view text);

// "&", "<", ">" and the double quote as entities, in that order.
std::string escape_xml_text(std::string_view text);

}  // namespace hadrel::agent_core
