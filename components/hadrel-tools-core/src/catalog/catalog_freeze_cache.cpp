#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace hadrel::tools_core {

bool same_json_text(const nlohmann::json& a, const nlohmann::json& b) {
  using value_t = nlohmann::json::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case value_t::object: {
      if (a.size() != b.size()) return false;
      auto left = a.begin();
      auto right = b.begin();
      for (; left != a.end(); ++left, ++right) {
        if (left.key() != right.key() || !same_json_text(left.value(), right.value())) return false;
      }
      return true;
    }
    case value_t::array:
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const nlohmann::json& x, const nlohmann::json& y) { return same_json_text(x, y); });
    case value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

bool same_tool_definition(const llm::LlmToolDef& a, const llm::LlmToolDef& b) {
  return a.type == b.type && a.name == b.name && a.description == b.description && a.link_id == b.link_id &&
         same_json_text(a.parameters, b.parameters);
}

namespace catalog_freeze_cache_detail {

bool same_definitions(std::span<const llm::LlmToolDef> kept, std::span<const llm::LlmToolDef> now) {
  return std::equal(kept.begin(), kept.end(), now.begin(), now.end(),
                    [](const llm::LlmToolDef& x, const llm::LlmToolDef& y) {
                      return x.name == y.name && x.description == y.description &&
                             same_json_text(x.parameters, y.parameters);
                    });
}

}  // namespace catalog_freeze_cache_detail

std::expected<std::shared_ptr<const ToolSpecIndex>, ToolCatalogError> CatalogFreezeCache::index(
    std::span<const llm::LlmToolDef> definitions) {
  if (index_ && catalog_freeze_cache_detail::same_definitions(*definitions_, definitions)) return index_;
  return index(std::make_shared<const std::vector<llm::LlmToolDef>>(definitions.begin(), definitions.end()));
}

std::expected<std::shared_ptr<const ToolSpecIndex>, ToolCatalogError> CatalogFreezeCache::index(
    const SharedToolDefinitions& table) {
  if (index_ && (definitions_ == table || catalog_freeze_cache_detail::same_definitions(*definitions_, *table))) {
    definitions_ = table;
    return index_;
  }
  auto built = index_tool_specs_by_name(*table);
  if (!built) return std::unexpected(std::move(built.error()));
  index_ = std::make_shared<const ToolSpecIndex>(std::move(*built));
  definitions_ = table;
  return index_;
}

}  // namespace hadrel::tools_core
