// Masking of credentials in texts bound for a log: bearer tokens, secret-like
// assignments and token parameters of URLs. Used by the channel host and by
// every other writer of log lines (file logger, panic records). Pure
// functions, safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::channels {

// A text that is one JSON value comes back as its redacted compact JSON;
// any other text has its secret values replaced by "[REDACTED]".
std::string redact_channel_log_text(std::string_view text);

// Redacts `value` in place. `key` is the member name the value sits under in
// its parent object, if any; a secret-like name masks the whole value.
void redact_json_value(nlohmann::json& value, std::optional<std::string_view> key = std::nullopt);

}  // namespace hadrel::channels
