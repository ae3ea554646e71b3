// The request manifest: every model request laid out in four partitions
// (prompt, context, tools, history) with the size, token estimate and SHA-256
// of the canonical JSON of each partition and each named component, sensitive
// fields redacted and verified, and the whole record hashed over itself.
// It carries no request text. Pure computation; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {

inline constexpr std::string_view kRedactedValue = "[REDACTED]";
inline constexpr std::string_view kManifestTokenizerId = "hadrel-heuristic";
inline constexpr std::string_view kManifestEstimatorId = "internal-model-surface-v2";
inline constexpr std::string_view kHistoryComponentId = "history.projected";
// Component names the callers use for their own components.
inline constexpr std::string_view kRoutingCatalogComponentId = "skills.routing-catalog";
inline constexpr std::string_view kQuickAnswerComponentId = "product.quick-answer";

// One named piece of a partition.
struct RequestComponent {
  std::string id;
  std::string version;
  nlohmann::json model_view;
};

struct RequestManifestContext {
  std::string run_id;
  std::string profile_id;
  std::string profile_fingerprint;
  std::uint32_t profile_schema_version = 0;
  std::span<const llm::LlmToolDef> tools;
  std::uint64_t request_generation = 0;
  std::uint64_t compaction_generation = 0;
  std::uint64_t catalog_generation = 0;
  std::uint32_t turn = 0;
  std::uint32_t step = 0;
};

struct ComponentManifest {
  std::string id;
  std::string version;
  std::uint64_t serialized_bytes = 0;
  std::uint64_t token_estimate = 0;
  std::string content_sha256;
  bool operator==(const ComponentManifest&) const = default;
};

struct PartitionManifest {
  std::uint64_t serialized_bytes = 0;
  std::uint64_t token_estimate = 0;
  bool estimated = true;
  std::string content_sha256;
  std::vector<ComponentManifest> components;
  bool operator==(const PartitionManifest&) const = default;
};

struct HistoryBoundary {
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  bool operator==(const HistoryBoundary&) const = default;
};

struct RequestManifest {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::uint32_t turn = 0;
  std::uint32_t step = 0;
  std::uint64_t request_generation = 0;
  std::string profile_id;
  std::uint32_t profile_schema_version = 0;
  std::string profile_fingerprint;
  std::uint64_t catalog_generation = 0;
  std::uint64_t compaction_generation = 0;
  std::optional<HistoryBoundary> history_boundary;  // never set by this assembler
  PartitionManifest prompt;
  PartitionManifest context;
  PartitionManifest tools;
  PartitionManifest history;
  std::uint64_t total_partition_bytes = 0;
  std::uint64_t total_token_estimate = 0;
  std::string manifest_sha256;
  bool operator==(const RequestManifest&) const = default;
};

struct RequestAssemblyError {
  enum class Kind { PartitionSerialization, SensitiveFields };
  Kind kind = Kind::PartitionSerialization;
  std::string partition;           // PartitionSerialization
  std::string message;             // PartitionSerialization
  std::vector<std::string> paths;  // SensitiveFields, sorted and de-duplicated

  // "failed to serialize request partition <p>: <m>" or
  // "request assembly contains sensitive fields: <p1>, <p2>".
  std::string text() const;
};

// The manifest, or the first error. Prompt and context components are redacted
// in place; messages and tool definitions are only read.
std::expected<RequestManifest, RequestAssemblyError> assemble_request_manifest(
    const RequestManifestContext& context, std::string_view system_prompt, std::string_view dynamic_context,
    std::vector<RequestComponent> prompt_components, std::vector<RequestComponent> context_components,
    std::span<const llm::LlmMessage> messages);

// The manifest as compact JSON with its keys in record order (not sorted).
std::string request_manifest_json(const RequestManifest& manifest);

// Replaces the value of every sensitive member by "[REDACTED]" and records its
// path ("[i]" per array element, ".key" per member, from `path`).
void redact_sensitive_fields(nlohmann::json& value, const std::string& path, std::vector<std::string>& paths);
// A redacted copy from the root path "$" and the redacted paths.
std::pair<nlohmann::json, std::vector<std::string>> redact_json_copy(const nlohmann::json& value);
// Records the path of every sensitive member whose value is not exactly "[REDACTED]".
void find_unredacted_sensitive_fields(const nlohmann::json& value, const std::string& path,
                                      std::vector<std::string>& paths);
// The key, reduced to lower-case ASCII letters and digits, names a credential.
bool is_sensitive_field_name(std::string_view key);
// Compact JSON with object keys in ascending byte order.
std::expected<std::string, std::string> canonical_json_bytes(const nlohmann::json& value);

}  // namespace hadrel::agent_core
