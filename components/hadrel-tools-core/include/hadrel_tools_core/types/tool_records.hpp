// The records that pass through the tool interface: a tool's definition, its
// execution hints, effect and permission profiles, and the output of a call,
// with their default derivations and builders. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::tools_core {

using types::EffectClass;
using types::RetryClass;

// What the model is shown of a tool and the tool's three hint flags.
struct ToolDefinition {
  std::string name;  // snake case, unique in a run
  std::string description;
  nlohmann::json input_schema;  // {"type":"object","properties":{...},"required":[...]}
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
};

// How a tool is offered: listed directly, discoverable on demand, or never listed.
enum class ToolDiscovery : std::uint8_t { direct, deferred, hidden };

struct ExecutionHints {
  std::vector<std::string> capability_ids;
  bool demand_gated = false;
  ToolDiscovery discovery = ToolDiscovery::deferred;
};

struct ToolEffectProfile {
  std::optional<std::string> idempotency_scope;  // absent: the ledger uses the tool's name
  bool receipt_capable = false;
  RetryClass retry_class = RetryClass::safe;
  EffectClass effect_class = EffectClass::pure_read;
};

struct ToolPermissionProfile {
  std::string risk;        // "high", "read" or "write"
  std::string access;      // "read" or "write"
  std::string description;
  std::string edit_class;  // "read", "generic" or "edit"
  std::string tool_name;
  nlohmann::json details = nlohmann::json::object();
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool on_user_behalf = false;           // the tool sends or writes files for the user
  bool approval_rememberable = true;
  bool approval_always_required = false;
  bool read_effect = false;
  std::uint8_t level = 1;  // 0 read, 1 write, 2 destructive
  bool operator==(const ToolPermissionProfile&) const = default;
};

// Numbered as the failure records carry them.
enum class ToolErrorClass : std::uint8_t { execution = 0, schema = 1, resource = 2, kernel_policy = 3 };

// Where a web document window can be resumed.
struct WebDocumentLocator {
  bool has_more = false;
  std::uint64_t next_offset = 0;
  std::string snapshot_id;
  std::string content_hash;
  std::string format;
  std::string mode;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint8_t delivered = 0;  // 1: the output text carries the window
  bool operator==(const WebDocumentLocator&) const = default;
};

// An image handed to the model's vision input with the call's result.
struct ToolImageAttachment {
  std::string caption;
  std::string note;
  std::vector<std::uint8_t> bytes;  // the encoded image
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ToolImageAttachment&) const = default;
};

struct ToolOutput {
  std::optional<WebDocumentLocator> payload;
  std::string text;
  std::vector<ToolImageAttachment> attachments;
  std::vector<nlohmann::json> artifacts;
  std::optional<std::string> extra_text;
  bool is_error = false;
  std::optional<ToolErrorClass> error_class;
  bool operator==(const ToolOutput&) const = default;
};

// A successful output holding the text.
ToolOutput tool_output_text(std::string text);
// A failed output holding the text, error class "execution".
ToolOutput tool_output_error(std::string text);

// Derived from the read-only hint: "safe"/"pure_read" for readers,
// "reconcile_then_retry"/"unknown" for the others; no scope, no receipt.
ToolEffectProfile default_effect_profile(const ToolDefinition& definition);

// Risk follows `destructive` first, access follows `read_only` alone.
ToolPermissionProfile permission_profile_from_definition(const ToolDefinition& definition);

// The definition as a model request carries it, for every wire protocol of the LLM client.
llm::LlmToolDef to_llm_tool_def(const ToolDefinition& definition);

// "execution", "schema", "resource", "kernel_policy"; empty without a class.
std::string_view error_class_text(std::optional<ToolErrorClass> error_class) noexcept;

}  // namespace hadrel::tools_core
