// Internal-context blocks: machine-made context inside message text, opened by
// `<hadrel_internal_context source="...">` and closed by
// `</hadrel_internal_context>`. Recognising and stripping them is shared with
// the session store, so every layer gives the same answer. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <hadrel_core/history_visibility.hpp>

namespace hadrel::agent_core {

using core::is_internal_context_only;
using core::is_known_internal_source;
using core::is_user_authored_message;
using core::kInternalContextCloseTag;
using core::kInternalContextOpenTag;
using core::strip_internal_context;
using core::visible_reply_text;

// The block for `source` around the trimmed text with every closing tag taken
// out of it; empty when nothing but white space is left.
std::string wrap_internal_context(std::string_view source, std::string_view text);

// `<hadrel_internal_context source="S">` for a source name S.
std::string internal_context_open_tag(std::string_view source);

// The text with every occurrence of `needle` removed.
std::string remove_all(std::string_view text, std::string_view needle);

}  // namespace hadrel::agent_core
