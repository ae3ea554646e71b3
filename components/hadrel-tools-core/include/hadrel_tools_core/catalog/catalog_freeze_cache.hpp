// The last frozen tool catalogue of a run, handed out again while the tool
// table stays the same: a run's table rarely changes between turns, and
// re-serialising and re-hashing it twice per turn grows costly. Not
// thread-safe: one cache per run, used from the run's own strand.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_tools_core/catalog/tool_spec_index.hpp>

namespace hadrel::tools_core {

// A table that is never changed once shared: the same pointer is the same content.
using SharedToolDefinitions = std::shared_ptr<const std::vector<llm::LlmToolDef>>;

class CatalogFreezeCache {
 public:
  // The index of `definitions`: the kept one when name, description and
  // parameters of every definition are the same to the byte as last time
  // (list order included), a fresh index_tool_specs_by_name otherwise.
  std::expected<std::shared_ptr<const ToolSpecIndex>, ToolCatalogError> index(
      std::span<const llm::LlmToolDef> definitions);
  // The same for a shared table (not null); the table last indexed is
  // recognised by its pointer without comparing it.
  std::expected<std::shared_ptr<const ToolSpecIndex>, ToolCatalogError> index(const SharedToolDefinitions& table);

 private:
  SharedToolDefinitions definitions_;
  std::shared_ptr<const ToolSpecIndex> index_;
};

// Whether two JSON values would be written as the same text: same types all
// the way down (1 and 1.0 differ) and floats equal to the bit (0.0 and -0.0 differ).
bool same_json_text(const nlohmann::json& a, const nlohmann::json& b);
// Every field equal, the schemas as same_json_text: either definition can stand for the other anywhere.
bool same_tool_definition(const llm::LlmToolDef& a, const llm::LlmToolDef& b);

// freeze_sample_catalog and freeze_dispatch_catalog through a run's cache.
std::expected<std::shared_ptr<const ToolSpecIndex>, std::string> freeze_sample_catalog(
    CatalogFreezeCache& cache, std::span<const llm::LlmToolDef> definitions);
std::expected<std::shared_ptr<const ToolSpecIndex>, std::string> freeze_sample_catalog(
    CatalogFreezeCache& cache, const SharedToolDefinitions& table);
std::expected<std::shared_ptr<const ToolSpecIndex>, CatalogBatchError> freeze_dispatch_catalog(
    CatalogFreezeCache& cache, std::span<const llm::LlmToolDef> definitions, std::uint64_t sampled_generation);
std::expected<std::shared_ptr<const ToolSpecIndex>, CatalogBatchError> freeze_dispatch_catalog(
    CatalogFreezeCache& cache, const SharedToolDefinitions& table, std::uint64_t sampled_generation);

}  // namespace hadrel::tools_core
