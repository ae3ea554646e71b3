// The answer of a product command and the argument readers every command
// group shares. A failure is a text: either a bare message or the compact
// JSON of a coded `ProductCommandError`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <device_agent/rpc_envelope.hpp>
#include <nlohmann/json.hpp>

namespace hadrel::core {
struct CoreState;
}

namespace hadrel::app::product_dispatch {

using CommandResult = std::expected<nlohmann::json, std::string>;

// The code every command of a group that is not part of this build answers.
inline constexpr std::string_view kNotAvailableInBuild = "NOT_AVAILABLE_IN_BUILD";

// Compact JSON object with members in key order: code, hint (when given), message.
std::string product_command_error(std::string_view code, std::string_view message,
                                  std::optional<std::string_view> hint = std::nullopt);

// The failure of a command whose owning group is not part of this build.
std::string not_available_in_build(std::string_view group, std::string_view command);

// The member `key` of an object argument, any type; nullptr when absent or
// when the arguments are not an object.
const nlohmann::json* args_member(const nlohmann::json& args, std::string_view key);

// The member `key` as a signed 64-bit integer: a JSON integer that fits;
// fractions, larger numbers and other types give nothing.
std::optional<std::int64_t> args_opt_i64(const nlohmann::json& args, std::string_view key);

// The member `key` of an object argument as a trimmed, non-blank string.
std::optional<std::string> args_opt_trimmed_str(const nlohmann::json& args, std::string_view key);

// As args_opt_trimmed_str, failing with "<key> required".
std::expected<std::string, std::string> args_required_trimmed_str(const nlohmann::json& args,
                                                                  std::string_view key);

// Succeeds when the session is in this store (or a registered legacy-history
// source); an unknown one fails with the coded "session-not-found" error, a
// store failure with its text. Takes the core lock.
std::expected<void, std::string> require_session_in_tenant(const core::CoreState& core, std::string_view session_id);

// How a failure text reaches the shell: -32603, with the parsed object as
// `data` when the text is a JSON object carrying a string "code".
device_agent::RpcError command_failure_to_rpc_error(const std::string& failure);

}  // namespace hadrel::app::product_dispatch
