#include <hadrel_tools_core/catalog/tool_spec_index.hpp>

#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>

#include <charconv>

#include <fmt/format.h>

#include <hadrel_util/digest.hpp>

namespace hadrel::tools_core {

ToolCatalogError ToolCatalogError::duplicate_schema(std::string name) {
  ToolCatalogError error;
  error.kind_ = Kind::duplicate_schema;
  error.name_ = std::move(name);
  return error;
}

ToolCatalogError ToolCatalogError::stale_generation(std::uint64_t expected, std::uint64_t got) {
  ToolCatalogError error;
  error.kind_ = Kind::stale_generation;
  error.expected_ = expected;
  error.got_ = got;
  return error;
}

ToolCatalogError ToolCatalogError::not_exposed(std::string name) {
  ToolCatalogError error;
  error.kind_ = Kind::not_exposed;
  error.name_ = std::move(name);
  return error;
}

std::string ToolCatalogError::text() const {
  switch (kind_) {
    case Kind::duplicate_schema:
      return fmt::format("duplicate tool schema `{}`", name_);
    case Kind::stale_generation:
      return fmt::format("tool call catalog generation is stale (expected {}, got {})", expected_, got_);
    case Kind::not_exposed:
      return fmt::format("tool `{}` was not exposed to the model", name_);
  }
  return {};
}

std::optional<std::string_view> ToolCatalogError::code() const noexcept {
  if (kind_ == Kind::stale_generation) return kToolCatalogStaleCode;
  return std::nullopt;
}

std::string canonical_catalog_text(const ToolSpecIndex& index) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [name, spec] : index.specs) {
    // nlohmann's objects keep their members sorted by key bytes, nested ones included.
    entries.push_back(nlohmann::json{{"description", spec.description}, {"name", spec.name}, {"parameters", spec.parameters}});
  }
  return entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<ToolSpecIndex, ToolCatalogError> index_tool_specs_by_name(std::span<const llm::LlmToolDef> definitions) {
  ToolSpecIndex index;
  for (const llm::LlmToolDef& def : definitions) {
    auto [it, inserted] = index.specs.try_emplace(def.name, ToolSpec{def.name, def.description, def.parameters});
    if (!inserted) return std::unexpected(ToolCatalogError::duplicate_schema(def.name));
  }
  index.count = index.specs.size();
  index.fingerprint = util::sha256_hex(canonical_catalog_text(index));
  std::uint64_t generation = 0;
  std::from_chars(index.fingerprint.data(), index.fingerprint.data() + 16, generation, 16);
  index.generation = generation;
  return index;
}

bool tool_spec_index_contains(const ToolSpecIndex& index, std::string_view name) {
  return index.specs.find(name) != index.specs.end();
}

const ToolSpec* tool_spec_index_get(const ToolSpecIndex& index, std::string_view name) {
  const auto it = index.specs.find(name);
  return it == index.specs.end() ? nullptr : &it->second;
}

std::expected<BoundToolCall, ToolCatalogError> bind_tool_call(const ToolSpecIndex& index,
                                                              std::uint64_t sampled_generation, std::string call_id,
                                                              std::string tool_name, std::string arguments) {
  if (sampled_generation != index.generation) {
    return std::unexpected(ToolCatalogError::stale_generation(index.generation, sampled_generation));
  }
  if (tool_spec_index_get(index, tool_name) == nullptr) {
    return std::unexpected(ToolCatalogError::not_exposed(std::move(tool_name)));
  }
  return BoundToolCall{std::move(call_id), std::move(tool_name), std::move(arguments), index.generation};
}

namespace tool_spec_index_detail {

CatalogBatchError dispatch_build_error(const ToolCatalogError& error) {
  return CatalogBatchError{std::nullopt, "冻结派发工具目录失败: " + error.text()};
}

std::optional<CatalogBatchError> dispatch_generation_error(const ToolSpecIndex& index, std::uint64_t sampled_generation) {
  if (index.generation == sampled_generation) return std::nullopt;
  return CatalogBatchError{
      std::string(kToolCatalogStaleCode),
      fmt::format("模型采样工具目录代次 {} 与派发代次 {} 不一致", sampled_generation, index.generation)};
}

std::string sample_build_error(const ToolCatalogError& error) { return "冻结工具目录失败: " + error.text(); }

}  // namespace tool_spec_index_detail

std::expected<ToolSpecIndex, CatalogBatchError> freeze_dispatch_catalog(std::span<const llm::LlmToolDef> definitions,
                                                                        std::uint64_t sampled_generation) {
  namespace d = tool_spec_index_detail;
  auto index = index_tool_specs_by_name(definitions);
  if (!index) return std::unexpected(d::dispatch_build_error(index.error()));
  if (auto stale = d::dispatch_generation_error(*index, sampled_generation)) return std::unexpected(std::move(*stale));
  return std::move(*index);
}

std::expected<ToolSpecIndex, std::string> freeze_sample_catalog(std::span<const llm::LlmToolDef> definitions) {
  auto index = index_tool_specs_by_name(definitions);
  if (!index) return std::unexpected(tool_spec_index_detail::sample_build_error(index.error()));
  return std::move(*index);
}

namespace tool_spec_index_detail {

// Either form of a table, through the cache.
template <class Table>
std::expected<std::shared_ptr<const ToolSpecIndex>, std::string> cached_sample_catalog(CatalogFreezeCache& cache,
                                                                                      const Table& table) {
  auto index = cache.index(table);
  if (!index) return std::unexpected(sample_build_error(index.error()));
  return std::move(*index);
}

template <class Table>
std::expected<std::shared_ptr<const ToolSpecIndex>, CatalogBatchError> cached_dispatch_catalog(
    CatalogFreezeCache& cache, const Table& table, std::uint64_t sampled_generation) {
  auto index = cache.index(table);
  if (!index) return std::unexpected(dispatch_build_error(index.error()));
  if (auto stale = dispatch_generation_error(**index, sampled_generation)) return std::unexpected(std::move(*stale));
  return std::move(*index);
}

}  // namespace tool_spec_index_detail

std::expected<std::shared_ptr<const ToolSpecIndex>, std::string> freeze_sample_catalog(
    CatalogFreezeCache& cache, std::span<const llm::LlmToolDef> definitions) {
  return tool_spec_index_detail::cached_sample_catalog(cache, definitions);
}

std::expected<std::shared_ptr<const ToolSpecIndex>, std::string> freeze_sample_catalog(
    CatalogFreezeCache& cache, const SharedToolDefinitions& table) {
  return tool_spec_index_detail::cached_sample_catalog(cache, table);
}

std::expected<std::shared_ptr<const ToolSpecIndex>, CatalogBatchError> freeze_dispatch_catalog(
    CatalogFreezeCache& cache, std::span<const llm::LlmToolDef> definitions, std::uint64_t sampled_generation) {
  return tool_spec_index_detail::cached_dispatch_catalog(cache, definitions, sampled_generation);
}

std::expected<std::shared_ptr<const ToolSpecIndex>, CatalogBatchError> freeze_dispatch_catalog(
    CatalogFreezeCache& cache, const SharedToolDefinitions& table, std::uint64_t sampled_generation) {
  return tool_spec_index_detail::cached_dispatch_catalog(cache, table, sampled_generation);
}

}  // namespace hadrel::tools_core
