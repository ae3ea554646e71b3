// The frozen tool catalogue of one model request: the definitions ordered by
// name with a fingerprint and a generation, and the checks that bind the
// model's tool calls to exactly the catalogue it was shown. An index is an
// immutable value once built; safe to share.
#pragma once

#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::tools_core {

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  bool operator==(const ToolSpec&) const = default;
};

struct ToolSpecIndex {
  std::string fingerprint;  // 64 lower-case hex digits
  std::uint64_t generation = 0;
  std::map<std::string, ToolSpec, std::less<>> specs;  // byte-wise order of the names
  std::size_t count = 0;
};

inline constexpr std::string_view kToolCatalogStaleCode = "TOOL_CATALOG_STALE";

class ToolCatalogError {
 public:
  enum class Kind : std::uint8_t { duplicate_schema, stale_generation, not_exposed };

  static ToolCatalogError duplicate_schema(std::string name);
  static ToolCatalogError stale_generation(std::uint64_t expected, std::uint64_t got);
  static ToolCatalogError not_exposed(std::string name);

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }
  // "duplicate tool schema `{}`", "tool call catalog generation is stale
  // (expected {}, got {})", "tool `{}` was not exposed to the model".
  std::string text() const;
  // "TOOL_CATALOG_STALE" for a stale generation; none otherwise.
  std::optional<std::string_view> code() const noexcept;

 private:
  Kind kind_ = Kind::duplicate_schema;
  std::string name_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
};

// Orders the definitions by name; the first name (in list order) that occurs
// twice fails the build. Only name, description and parameters take part.
std::expected<ToolSpecIndex, ToolCatalogError> index_tool_specs_by_name(std::span<const llm::LlmToolDef> definitions);

// The canonical JSON text the fingerprint is taken over: the entries in name
// order as {"description","name","parameters"}, compact, keys sorted.
std::string canonical_catalog_text(const ToolSpecIndex& index);

bool tool_spec_index_contains(const ToolSpecIndex& index, std::string_view name);
const ToolSpec* tool_spec_index_get(const ToolSpecIndex& index, std::string_view name);

// A tool call that passed both catalogue checks.
struct BoundToolCall {
  std::string call_id;
  std::string tool_name;
  std::string arguments;
  std::uint64_t generation = 0;
};

// The generation test first (expected = the index's generation, got = the
// call's), then the name test.
std::expected<BoundToolCall, ToolCatalogError> bind_tool_call(const ToolSpecIndex& index,
                                                              std::uint64_t sampled_generation, std::string call_id,
                                                              std::string tool_name, std::string arguments);

// Why a batch of tool calls cannot be dispatched at all.
struct CatalogBatchError {
  std::optional<std::string> code;  // "TOOL_CATALOG_STALE" for a generation mismatch
  std::string message;
  bool operator==(const CatalogBatchError&) const = default;
};

// Freezes the run's current tool table for one batch of calls and checks it
// against the generation the calls were sampled under: "冻结派发工具目录失败: {}"
// for a failed build, "模型采样工具目录代次 {} 与派发代次 {} 不一致" (sampled,
// dispatch) with TOOL_CATALOG_STALE for a mismatch.
std::expected<ToolSpecIndex, CatalogBatchError> freeze_dispatch_catalog(std::span<const llm::LlmToolDef> definitions,
                                                                        std::uint64_t sampled_generation);

// Freezes the tool table of a model request: "冻结工具目录失败: {}" for a failed build.
std::expected<ToolSpecIndex, std::string> freeze_sample_catalog(std::span<const llm::LlmToolDef> definitions);

}  // namespace hadrel::tools_core
