#include <hadrel_agent_core/prompt/section_registry.hpp>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace hadrel::agent_core {

namespace section_registry_detail {

bool in_set(SectionTierSet tiers, SectionTier tier) { return std::ranges::find(tiers, tier) != tiers.end(); }

std::vector<const PromptSection*> rendered(const PromptSectionRegistry& registry, SectionTierSet tiers) {
  std::vector<const PromptSection*> out;
  for (const PromptSection* section : sections_in_render_order(registry)) {
    if (in_set(tiers, section->tier) && !section->text.empty()) out.push_back(section);
  }
  return out;
}

PromptRegistryError make(PromptRegistryError::Kind kind, std::string id) {
  PromptRegistryError e;
  e.kind = kind;
  e.id = std::move(id);
  return e;
}

}  // namespace section_registry_detail

std::string PromptRegistryError::text() const {
  switch (kind) {
    case Kind::InvalidId: return fmt::format("invalid prompt section id {:?}", id);
    case Kind::InvalidOrder: return fmt::format("prompt section {} has order {} above {}", id, order, kMaxSectionOrder);
    case Kind::DuplicateSealed: return fmt::format("sealed prompt section {} is already registered", id);
    case Kind::OwnerMismatch:
      return fmt::format("prompt section {} is owned by {}, not {}", id, expected, got.value_or(""));
    case Kind::ScopeMismatch: break;
  }
  return fmt::format("prompt section {} is scoped to {}", id, expected);
}

PromptSection prompt_section_new(std::string id, std::string owner, SectionTier tier, std::uint32_t order,
                                 SectionLayer layer, SectionReplacement replacement, std::string origin,
                                 std::string text) {
  PromptSection section;
  section.id = std::move(id);
  section.owner = std::move(owner);
  section.tier = tier;
  section.order = order;
  section.layer = layer;
  section.replacement = std::move(replacement);
  section.origin = std::move(origin);
  section.text = std::move(text);
  section.version = 1;
  section.flag = false;
  return section;
}

bool is_valid_section_id(std::string_view id) noexcept {
  if (id.empty()) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

std::expected<void, PromptRegistryError> register_prompt_section(PromptSectionRegistry& registry,
                                                                 PromptSection section) {
  namespace d = section_registry_detail;
  using Kind = PromptRegistryError::Kind;
  if (!is_valid_section_id(section.id)) return std::unexpected(d::make(Kind::InvalidId, section.id));
  if (section.order > kMaxSectionOrder) {
    auto e = d::make(Kind::InvalidOrder, section.id);
    e.order = section.order;
    return std::unexpected(std::move(e));
  }
  const auto found = registry.index_.find(section.id);
  if (found == registry.index_.end()) {
    registry.index_.emplace(section.id, registry.sections_.size());
    registry.sections_.push_back(std::move(section));
    return {};
  }
  PromptSection& registered = registry.sections_[found->second];
  switch (registered.replacement.kind) {
    case SectionReplacement::Kind::Sealed: return std::unexpected(d::make(Kind::DuplicateSealed, section.id));
    case SectionReplacement::Kind::OwnerReplaceable:
      if (section.owner != registered.owner) {
        auto e = d::make(Kind::OwnerMismatch, section.id);
        e.expected = registered.owner;
        e.got = section.owner;
        return std::unexpected(std::move(e));
      }
      registered = std::move(section);
      return {};
    case SectionReplacement::Kind::Scoped: break;
  }
  auto e = d::make(Kind::ScopeMismatch, section.id);
  e.expected = registered.replacement.scope;
  return std::unexpected(std::move(e));
}

void abort_on_registry_error(std::string_view what, const PromptRegistryError& error) {
  fmt::print(stderr, "{}: {}\n", what, error.text());
  std::abort();
}

void register_runtime_section(PromptSectionRegistry& registry, std::string id, SectionTier tier, std::string origin,
                              std::string text) {
  auto section = prompt_section_new(std::move(id), std::string(kRuntimeSectionOwner), tier, 0, SectionLayer::Runtime,
                                    SectionReplacement::owner_replaceable(), std::move(origin), std::move(text));
  if (auto r = register_prompt_section(registry, std::move(section)); !r) {
    abort_on_registry_error("built-in prompt section registry must be valid", r.error());
  }
}

std::vector<const PromptSection*> sections_in_render_order(const PromptSectionRegistry& registry) {
  std::vector<const PromptSection*> out;
  out.reserve(registry.sections().size());
  for (const auto& section : registry.sections()) out.push_back(&section);
  // Stable, so equal tier and order keep registration order.
  std::ranges::stable_sort(out, [](const PromptSection* a, const PromptSection* b) {
    if (a->tier != b->tier) return a->tier < b->tier;
    return a->order < b->order;
  });
  return out;
}

std::string render_sections(const PromptSectionRegistry& registry, SectionTierSet tiers) {
  std::string out;
  for (const PromptSection* section : section_registry_detail::rendered(registry, tiers)) {
    if (!out.empty()) out.append("\n\n");
    out.append(section->text);
  }
  return out;
}

std::vector<RequestComponent> section_components(const PromptSectionRegistry& registry, SectionTierSet tiers) {
  std::vector<RequestComponent> out;
  for (const PromptSection* section : section_registry_detail::rendered(registry, tiers)) {
    out.push_back(RequestComponent{section->id, std::to_string(section->version), nlohmann::json(section->text)});
  }
  return out;
}

std::vector<PromptSectionSummary> section_summaries(const PromptSectionRegistry& registry) {
  std::vector<PromptSectionSummary> out;
  for (const PromptSection* s : sections_in_render_order(registry)) {
    out.push_back(PromptSectionSummary{s->id, s->owner, s->origin, s->replacement, s->text.size(), s->order,
                                       s->version, s->flag, s->tier, s->layer});
  }
  return out;
}

}  // namespace hadrel::agent_core
