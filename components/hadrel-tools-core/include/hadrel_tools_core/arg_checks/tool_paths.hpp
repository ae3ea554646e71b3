// The path argument of a tool: resolved against the run's workspace, and a
// sub-agent's writes confined to its own directory. Thread-safe; they read
// the file system only to resolve existing paths.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::tools_core {

enum class ToolPathMode : std::uint8_t { read = 0, write = 1 };

// The host path the tool must use, or the refusal text to report unchanged.
std::expected<std::string, std::string> resolve_tool_path(const ToolContext& context, std::string_view path,
                                                          ToolPathMode mode);

// Allowed, or "子代理写隔离：禁止写入 {}（仅允许 {}）" with the target as passed and
// the context's isolated directory. A context without one allows every target.
std::expected<void, std::string> check_subagent_write_isolation(const ToolContext& context,
                                                                std::string_view target);

}  // namespace hadrel::tools_core
