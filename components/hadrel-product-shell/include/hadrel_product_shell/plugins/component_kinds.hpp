// The kinds of plugin components and the reader of a stored selection of
// them (an activation's `selected_components_json`, a grant summary's
// `selectedComponents`). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::product_shell::plugins {

// In their sort order.
enum class ComponentKind : std::uint8_t { skills = 0, hooks = 1, mcp_servers = 2, apps = 3 };

// "skills", "hooks", "mcpServers", "apps".
std::string_view component_kind_word(ComponentKind kind) noexcept;

// A JSON array whose elements are kind names, or objects with exactly one
// member named after a kind whose value is null; the parser's text otherwise.
std::expected<std::vector<ComponentKind>, std::string> parse_component_kinds(std::string_view json_text);
std::expected<std::vector<ComponentKind>, std::string> component_kinds_from_json(const nlohmann::json& value);

// Sorted ascending, duplicates removed.
std::vector<ComponentKind> normalize_component_set(std::vector<ComponentKind> kinds);

}  // namespace hadrel::product_shell::plugins
