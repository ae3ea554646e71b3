// Recognising provider error payloads in bodies and streams, and checking short
// texts copied from answers into diagnostics (identifiers, timestamps).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::llm {

// An object with a non-null "error", a non-null "/response/error", or a
// "type" of "error" / "response.failed".
bool is_upstream_error_payload(const nlohmann::json& value);

// The whole body when it is JSON; else the first error payload among its
// server-sent events (none when the byte budgets refuse the body).
std::optional<nlohmann::json> find_error_payload(std::string_view body);

// Appends a note to the newest attempt record of the current call; no-op without one.
void append_attempt_note(std::string_view text);

// A trimmed identifier of at most 128 safe characters that cannot be a key, or none.
std::optional<std::string> diagnostic_safe_id(std::string_view text);

// A string of at most 35 bytes in RFC 3339 date-time form, or none.
std::optional<std::string> rfc3339_string_value(const nlohmann::json& value);

}  // namespace hadrel::llm
