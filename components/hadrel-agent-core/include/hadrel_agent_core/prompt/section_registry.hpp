// The registry of named, tiered prompt sections that one model request's
// system prompt is rendered from. Stable and run tiers form the system text,
// the turn tier the dynamic text, so the front of the prompt stays identical
// from turn to turn. One registry per request; REQUIRES external
// synchronization.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/prompt/request_manifest.hpp>

namespace hadrel::agent_core {

inline constexpr std::uint32_t kMaxSectionOrder = 1'000'000;
inline constexpr std::string_view kRuntimeSectionOwner = "agent-runtime";

enum class SectionTier : std::uint8_t { Stable = 0, Run = 1, Turn = 2 };
enum class SectionLayer : std::uint8_t { Core = 0, Product = 1, Runtime = 2 };

// What a second registration of the same id does.
struct SectionReplacement {
  enum class Kind : std::uint8_t { Sealed, OwnerReplaceable, Scoped };
  Kind kind = Kind::Sealed;
  std::string scope;  // Scoped only

  static SectionReplacement sealed() { return {Kind::Sealed, {}}; }
  static SectionReplacement owner_replaceable() { return {Kind::OwnerReplaceable, {}}; }
  static SectionReplacement scoped(std::string scope) { return {Kind::Scoped, std::move(scope)}; }
  bool operator==(const SectionReplacement&) const = default;
};

struct PromptSection {
  std::string id;
  std::string owner;
  std::string origin;
  SectionReplacement replacement;
  std::string text;
  std::uint32_t order = 0;
  std::uint32_t version = 1;
  bool flag = false;
  SectionTier tier = SectionTier::Stable;
  SectionLayer layer = SectionLayer::Core;
};

// Version 1 and flag false.
PromptSection prompt_section_new(std::string id, std::string owner, SectionTier tier, std::uint32_t order,
                                 SectionLayer layer, SectionReplacement replacement, std::string origin,
                                 std::string text);

struct PromptSectionSummary {
  std::string id;
  std::string owner;
  std::string origin;
  SectionReplacement replacement;
  std::uint64_t text_bytes = 0;
  std::uint32_t order = 0;
  std::uint32_t version = 1;
  bool flag = false;
  SectionTier tier = SectionTier::Stable;
  SectionLayer layer = SectionLayer::Core;
  bool operator==(const PromptSectionSummary&) const = default;
};

struct PromptRegistryError {
  enum class Kind : std::uint8_t { InvalidId, InvalidOrder, DuplicateSealed, OwnerMismatch, ScopeMismatch };
  Kind kind = Kind::InvalidId;
  std::string id;
  std::uint32_t order = 0;           // InvalidOrder
  std::string expected;              // OwnerMismatch: registered owner; ScopeMismatch: scope
  std::optional<std::string> got;    // OwnerMismatch: refused owner; ScopeMismatch: absent
  bool operator==(const PromptRegistryError&) const = default;
  std::string text() const;
};

class PromptSectionRegistry {
 public:
  // Sections in registration order.
  const std::vector<PromptSection>& sections() const noexcept { return sections_; }

 private:
  friend std::expected<void, PromptRegistryError> register_prompt_section(PromptSectionRegistry& registry,
                                                                         PromptSection section);
  std::vector<PromptSection> sections_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Lower-case ASCII letters, digits, "-", ".", "/", "_"; not empty.
bool is_valid_section_id(std::string_view id) noexcept;

// Validates and inserts; on an error the registry is unchanged.
std::expected<void, PromptRegistryError> register_prompt_section(PromptSectionRegistry& registry,
                                                                 PromptSection section);

// Owner "agent-runtime", order 0, layer Runtime, owner-replaceable. A refusal
// is a broken invariant and ends the process.
void register_runtime_section(PromptSectionRegistry& registry, std::string id, SectionTier tier, std::string origin,
                              std::string text);

// Ends the process with `what` and the error; registry refusals are programming errors.
[[noreturn]] void abort_on_registry_error(std::string_view what, const PromptRegistryError& error);

using SectionTierSet = std::initializer_list<SectionTier>;

// Sections sorted by tier, order, then registration position.
std::vector<const PromptSection*> sections_in_render_order(const PromptSectionRegistry& registry);
// Non-empty texts of the tiers in render order, joined with "\n\n".
std::string render_sections(const PromptSectionRegistry& registry, SectionTierSet tiers);
// One component per rendered section: id, decimal version, text as a JSON string.
std::vector<RequestComponent> section_components(const PromptSectionRegistry& registry, SectionTierSet tiers);
// Every section, empty or not, in render order.
std::vector<PromptSectionSummary> section_summaries(const PromptSectionRegistry& registry);

}  // namespace hadrel::agent_core
