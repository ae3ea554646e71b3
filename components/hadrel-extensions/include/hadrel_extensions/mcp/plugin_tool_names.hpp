// The exposed "pmcp_" names of plugin MCP tools: a pure function of the
// tool's identity (plugin installation and revision, component kind, server,
// tool), kept in one registry per process so that two identities never share
// a name. The registry only grows, up to its limit. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace hadrel::extensions {

inline constexpr std::size_t kPluginMcpToolNameLimit = 4096;

struct PluginMcpToolIdentity {
  std::string installation_id;
  std::string revision_id;
  std::string component_kind = "mcpServers";
  std::string server;
  std::string tool;
};

// Runs of white space become one "_", characters other than ASCII letters,
// digits, "_" and "-" are dropped, "_" runs collapse, and "_"/"-" at either
// end are removed.
std::string sanitize_name_segment(std::string_view text);

// The low 32 bits of FNV-1a over the text, as 8 lowercase hex digits.
std::string identity_hash_hex(std::string_view key);

// Length-prefixed concatenation of the five identity strings.
std::string identity_key(const PluginMcpToolIdentity& identity);

std::expected<void, std::string> validate_plugin_mcp_tool_name(std::string_view name);

class PluginMcpToolNames {
 public:
  explicit PluginMcpToolNames(std::size_t limit = kPluginMcpToolNameLimit) : limit_(limit) {}
  // The exposed name of the identity, or why it cannot have one.
  std::expected<std::string, std::string> intern(const PluginMcpToolIdentity& identity);

 private:
  std::mutex mutex_;
  std::size_t limit_;
  std::map<std::string, std::string, std::less<>> by_key_;   // guarded by mutex_
  std::map<std::string, std::string, std::less<>> by_name_;  // guarded by mutex_
};

// The process-wide registry, created on first use.
PluginMcpToolNames& plugin_mcp_tool_names();

}  // namespace hadrel::extensions
