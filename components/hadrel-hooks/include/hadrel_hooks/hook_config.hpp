// Hook configuration in the public Codex hooks format (`hooks`: event name ->
// matcher groups -> handlers tagged by `type`) and the readers of a handler's
// structured output (the universal fields and `hookSpecificOutput`).
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_hooks/hook_event.hpp>

namespace hadrel::hooks {

inline constexpr std::size_t kMaxHookHandlers = 64;

struct CommandHandler {
  std::string command;
  std::optional<std::string> command_windows;  // not used on this platform
  std::optional<std::uint64_t> timeout_secs;
  bool async = false;
  std::optional<std::string> status_message;
  std::optional<std::uint64_t> additional_context_limit;  // bytes
};

struct McpToolHandler {
  std::string server;
  std::string tool;
  nlohmann::json input = nlohmann::json::object();
};

// Recognised kinds that this host does not execute.
struct PromptHandler {};
struct AgentHandler {};

using HookHandler = std::variant<CommandHandler, McpToolHandler, PromptHandler, AgentHandler>;

struct MatcherGroup {
  std::optional<std::string> matcher;
  std::vector<HookHandler> hooks;
};

using HookConfig = std::map<HookEvent, std::vector<MatcherGroup>>;

// Reads {"hooks": {"<Event>": [{"matcher": "...", "hooks": [{"type": ...}]}]}}.
// Unknown event names and handler types are errors; more than 64 handlers in
// all is "hook handler count exceeds 64".
std::expected<HookConfig, std::string> parse_codex_hooks_file(const nlohmann::json& file);

// The common structured output fields.
struct UniversalOutput {
  std::optional<bool> continue_run;  // "continue"
  std::optional<std::string> stop_reason;
  std::optional<bool> suppress_output;
  std::optional<std::string> system_message;
  std::optional<std::string> decision;
  std::optional<std::string> reason;
};

// The fields of `hookSpecificOutput`.
struct SpecificOutput {
  std::optional<std::string> hook_event_name;
  std::optional<std::string> permission_decision;
  std::optional<std::string> permission_decision_reason;
  std::optional<nlohmann::json> updated_input;
  std::optional<std::string> additional_context;
  std::optional<nlohmann::json> updated_mcp_tool_output;
};

// A field of the wrong type fails with the reader's message.
std::expected<UniversalOutput, std::string> read_universal_output(const nlohmann::json& object);
std::expected<SpecificOutput, std::string> read_specific_output(const nlohmann::json& object);

}  // namespace hadrel::hooks
