// Which stored messages belong to a session's visible history, and the text
// rules behind that decision: internal-context blocks and headers that the
// system writes into messages, internal message sources and the test for a
// message really written by the user. Pure functions; thread-safe.
#pragma once

#include <hadrel_repos/message_record.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::core {

inline constexpr std::string_view kInternalContextOpenTag = "<hadrel_internal_context";
inline constexpr std::string_view kInternalContextCloseTag = "</hadrel_internal_context>";

// The text with every complete internal-context block removed; empty when
// nothing but white space remains.
std::string strip_internal_context(std::string_view text);

// The visible part of a text: blocks removed, then cut at an unclosed opening
// tag and at the first internal header, then trimmed.
std::string visible_reply_text(std::string_view text);

// The trimmed text is not empty and has no visible part.
bool is_internal_context_only(std::string_view text);

// One of the follow-up sources the run machinery writes (trimmed, exact).
bool is_known_internal_source(const std::optional<std::string>& source);

// The message was written by a person: role "user" and a source of real user
// input (or no source, or an unknown one, with content that is not internal only).
bool is_user_authored_message(std::string_view role, const std::optional<std::string>& source,
                              std::string_view content);

// The message as the history shows it (an assistant reply loses its internal
// blocks), or none when it is hidden.
std::optional<repos::MessageRecord> visible_history_message(repos::MessageRecord message);

}  // namespace hadrel::core
