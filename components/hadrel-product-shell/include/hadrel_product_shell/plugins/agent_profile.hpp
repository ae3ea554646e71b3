// The agent profile parser: a trusted bundle document (JSON) becomes the
// agent composition of a run, the ordered prompt bundles that shape its
// system prompt. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::product_shell::plugins {

inline constexpr std::size_t kAgentBundleDocumentMaxBytes = 256 * 1024;
inline constexpr std::size_t kAgentBundleContentMaxBytes = 64 * 1024;
inline constexpr std::int64_t kAgentBundleMaxOrder = 1'000'000;

inline constexpr std::string_view kUnsupportedSchemaVersion = "不支持的 Agent bundle schemaVersion";
inline constexpr std::string_view kDocumentTooLarge = "Agent bundle 超出 256 KiB 上限";
inline constexpr std::string_view kInvalidBundles = "重复 bundle/section、无效顺序或正文超限";

struct AgentBundle {
  std::string id;
  std::int64_t order = 0;
  std::string activation;  // "always" or an area
  std::string prompt;      // a built-in prompt name or "custom"
  std::vector<std::string> requires_tools;
  std::optional<std::string> content;  // "custom" only
  bool operator==(const AgentBundle&) const = default;
};

// Shared tables are shared between copies, never copied.
struct AgentComposition {
  std::string profile_id;
  std::string host_surface;
  std::string run_source;
  std::shared_ptr<const std::vector<AgentBundle>> bundles;               // by order
  std::shared_ptr<const std::map<std::string, std::string>> sections;    // known section name -> JSON text
  std::shared_ptr<const std::map<std::string, std::string>> bundle_ids;  // bundle id -> prompt
};

// The names of the profile sections a document may carry.
bool known_profile_section(std::string_view name) noexcept;
// The activation areas and built-in prompt names bundles may use.
bool known_bundle_activation(std::string_view activation) noexcept;
bool known_bundle_prompt(std::string_view prompt) noexcept;

// The composition, or the parser's message.
std::expected<AgentComposition, std::string> parse_agent_profile(std::string_view document,
                                                                 std::string_view host_surface,
                                                                 std::string_view run_source);

}  // namespace hadrel::product_shell::plugins
