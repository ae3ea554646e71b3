// Repair of a tool call's argument text before dispatch: Markdown fences,
// typographic quotes, non-breaking spaces, trailing commas and unclosed
// brackets are repaired mechanically; cut-off text is reported as truncated
// ("ARGS_TRUNCATED:"); a truncated write_file call that names its path is
// salvaged and marked. Failures are the Chinese message handed back to the
// model as the tool's result. Pure; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

inline constexpr std::string_view kArgsTruncatedPrefix = "ARGS_TRUNCATED:";
inline constexpr std::string_view kTruncatedSalvageKey = "_hadrel_truncated_salvage";

// A JSON object, or the error message for the model.
using ArgumentRepairResult = std::expected<nlohmann::json, std::string>;

struct BracketScan {
  long open_braces = 0;
  long open_brackets = 0;
  bool in_string = false;
};

// write_file goes through the salvage path, every other tool through repair.
ArgumentRepairResult repair_tool_call_arguments(std::string_view tool_name, std::string_view arguments);
ArgumentRepairResult repair_tool_arguments(std::string_view arguments);
ArgumentRepairResult repair_write_file_arguments(std::string_view arguments);

BracketScan scan_brackets(std::string_view text);
// A string is still open, or braces or brackets are.
bool arguments_look_truncated(std::string_view text);
// The decoded string value of `key`; with `allow_unterminated`, what was
// decoded before the text ended.
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key,
                                                     bool allow_unterminated);

}  // namespace hadrel::agent_core
