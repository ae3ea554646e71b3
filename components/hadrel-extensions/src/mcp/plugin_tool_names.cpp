#include <hadrel_extensions/mcp/plugin_tool_names.hpp>

#include <hadrel_util/text.hpp>

#include <fmt/format.h>

namespace hadrel::extensions {
namespace plugin_tool_names_detail {

constexpr std::size_t kMaxIdentityBytes = 4096;
constexpr std::size_t kMaxNameBytes = 64;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace plugin_tool_names_detail

using namespace plugin_tool_names_detail;

std::string sanitize_name_segment(std::string_view text) {
  std::string kept;
  std::size_t pos = 0;
  bool in_space = false;
  while (pos < text.size()) {
    const char32_t cp = util::next_code_point(text, pos);
    if (util::is_unicode_white_space(cp)) {
      if (!in_space) kept += '_';
      in_space = true;
      continue;
    }
    in_space = false;
    if (cp < 0x80 && is_name_char(static_cast<char>(cp))) kept += static_cast<char>(cp);
  }
  std::string collapsed;
  for (char c : kept) {
    if (c == '_' && !collapsed.empty() && collapsed.back() == '_') continue;
    collapsed += c;
  }
  const auto first = collapsed.find_first_not_of("_-");
  if (first == std::string::npos) return {};
  const auto last = collapsed.find_last_not_of("_-");
  return collapsed.substr(first, last - first + 1);
}

std::string identity_hash_hex(std::string_view key) {
  std::uint32_t h = 0x84222325u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x1b3u;
  }
  return fmt::format("{:08x}", h);
}

std::string identity_key(const PluginMcpToolIdentity& id) {
  std::string key;
  for (const std::string* part : {&id.installation_id, &id.revision_id, &id.component_kind, &id.server, &id.tool}) {
    key += std::to_string(part->size());
    key += ':';
    key += *part;
  }
  return key;
}

std::expected<void, std::string> validate_plugin_mcp_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return std::unexpected(std::string("plugin MCP tool name must be 1..64 bytes"));
  if (name.front() == '-' || !is_name_char(name.front())) {
    return std::unexpected(std::string("plugin MCP tool name must start with ASCII alphanumeric or `_`"));
  }
  for (char c : name) {
    if (!is_name_char(c)) return std::unexpected(std::string("plugin MCP tool name contains an invalid character"));
  }
  return {};
}

std::expected<std::string, std::string> PluginMcpToolNames::intern(const PluginMcpToolIdentity& id) {
  std::lock_guard lock(mutex_);
  const std::size_t bytes =
      id.installation_id.size() + id.revision_id.size() + id.component_kind.size() + id.server.size() + id.tool.size();
  if (bytes > kMaxIdentityBytes) return std::unexpected(std::string("plugin MCP identity key exceeds 4096 bytes"));
  const std::string key = identity_key(id);
  const std::string server = sanitize_name_segment(id.server);
  const std::string tool = sanitize_name_segment(id.tool);
  if (server.empty() || tool.empty()) {
    return std::unexpected(std::string("plugin MCP tool name must contain an ASCII [A-Za-z0-9_-] segment"));
  }
  const std::string hash = identity_hash_hex(key);
  std::string name = "pmcp_" + hash + "__" + server + "__" + tool;
  if (name.size() > kMaxNameBytes) name = name.substr(0, 55) + "_" + hash;
  if (auto valid = validate_plugin_mcp_tool_name(name); !valid) return std::unexpected(std::move(valid.error()));
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
  if (by_name_.contains(name)) return std::unexpected(fmt::format("plugin MCP tool name collision for `{}`", name));
  if (by_key_.size() >= limit_) return std::unexpected(fmt::format("plugin MCP intern exhausted (limit {})", limit_));
  by_key_.emplace(key, name);
  by_name_.emplace(name, key);
  return name;
}

PluginMcpToolNames& plugin_mcp_tool_names() {
  static PluginMcpToolNames names;
  return names;
}

}  // namespace hadrel::extensions
