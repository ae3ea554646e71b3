// The `toolHooks` rules and the `hooks` handler groups of the settings: their
// records, readers (any error makes the whole value unreadable) and their
// written form. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

inline constexpr std::string_view kToolHooksKey = "toolHooks";
inline constexpr std::string_view kRunHooksKey = "hooks";

struct ToolHookRule {
  std::string id{};
  bool enabled = true;
  std::string event{};
  std::string tool_pattern{};  // toolPattern
  std::optional<std::string> contains{};
  std::string action{};
  std::optional<std::string> message{};
  std::optional<nlohmann::ordered_json> chat_params{};  // chatParams; any JSON value but null
  bool operator==(const ToolHookRule&) const = default;
};

struct RunHookCommand {
  std::string command{};
  std::optional<std::vector<std::string>> args{};
  std::optional<std::string> shell{};
  std::uint64_t timeout = 5;
  bool async = false;
  bool operator==(const RunHookCommand&) const = default;
};

struct RunHookHttp {
  std::string url{};
  std::map<std::string, std::string> headers{};
  std::uint64_t timeout = 5;
  bool operator==(const RunHookHttp&) const = default;
};

// Tagged by `type`: "command" or "http".
using RunHookHandler = std::variant<RunHookCommand, RunHookHttp>;

struct RunHookGroup {
  std::optional<std::string> matcher{};
  std::vector<RunHookHandler> hooks{};
  bool operator==(const RunHookGroup&) const = default;
};

struct RunHooksSettings {
  std::map<std::string, std::vector<RunHookGroup>> hooks{};  // by event name, ascending
  bool operator==(const RunHooksSettings&) const = default;
};

std::expected<std::vector<ToolHookRule>, std::string> parse_tool_hook_rules(std::string_view text);
std::expected<RunHooksSettings, std::string> parse_run_hooks_settings(std::string_view text);

// The written form (stored text and JSON value alike): every key present,
// absent optionals as null, event names ascending.
nlohmann::ordered_json tool_hook_rules_to_json(const std::vector<ToolHookRule>& rules);
nlohmann::ordered_json run_hooks_settings_to_json(const RunHooksSettings& settings);
std::string tool_hook_rules_to_text(const std::vector<ToolHookRule>& rules);
std::string run_hooks_settings_to_text(const RunHooksSettings& settings);

}  // namespace hadrel::repos
