#include <hadrel_product_shell/plugins/component_kinds.hpp>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace hadrel::product_shell::plugins {
namespace component_kinds_detail {

constexpr std::array<std::pair<std::string_view, ComponentKind>, 4> kWords = {{
    {"skills", ComponentKind::skills},
    {"hooks", ComponentKind::hooks},
    {"mcpServers", ComponentKind::mcp_servers},
    {"apps", ComponentKind::apps},
}};

std::expected<ComponentKind, std::string> kind_of(std::string_view word) {
  for (const auto& [name, kind] : kWords) {
    if (name == word) return kind;
  }
  return std::unexpected("unknown variant `" + std::string(word) + "`, expected one of `skills`, `hooks`, `mcpServers`, `apps`");
}

}  // namespace component_kinds_detail

std::string_view component_kind_word(ComponentKind kind) noexcept {
  for (const auto& [name, k] : component_kinds_detail::kWords) {
    if (k == kind) return name;
  }
  return "";
}

std::expected<std::vector<ComponentKind>, std::string> component_kinds_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence of component kinds"));
  std::vector<ComponentKind> kinds;
  for (const auto& element : value) {
    std::string word;
    if (element.is_string()) {
      word = element.get<std::string>();
    } else if (element.is_object() && element.size() == 1 && element.begin().value().is_null()) {
      word = element.begin().key();
    } else {
      return std::unexpected(std::string("invalid type: expected a component kind"));
    }
    auto kind = component_kinds_detail::kind_of(word);
    if (!kind) return std::unexpected(std::move(kind.error()));
    kinds.push_back(*kind);
  }
  return kinds;
}

std::expected<std::vector<ComponentKind>, std::string> parse_component_kinds(std::string_view json_text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return component_kinds_from_json(value);
}

std::vector<ComponentKind> normalize_component_set(std::vector<ComponentKind> kinds) {
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

}  // namespace hadrel::product_shell::plugins
