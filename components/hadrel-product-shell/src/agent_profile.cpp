#include <hadrel_product_shell/plugins/agent_profile.hpp>

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

namespace hadrel::product_shell::plugins {
namespace {

constexpr std::array<std::string_view, 8> kProfileSections = {
    "core.prompt",     "core.context", "core.tools",   "core.planning",
    "core.compaction", "core.recovery", "core.outcome", "core.model"};
constexpr std::array<std::string_view, 7> kActivations = {
    "always", "office", "report-visualization", "web-tools", "computer-use", "im", "delegation"};
constexpr std::array<std::string_view, 10> kPrompts = {
    "custom", "task-understanding", "automation", "office", "report-visualization",
    "web-tools", "browser", "computer-use", "im", "delegation"};

// Bundle ids become prompt-section ids, so they follow the section id rule.
bool valid_bundle_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<AgentBundle> read_bundle(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto id = entry.find("id");
  const auto order = entry.find("order");
  const auto activation = entry.find("activation");
  const auto prompt = entry.find("prompt");
  if (id == entry.end() || !id->is_string() || order == entry.end() || !order->is_number_integer() ||
      activation == entry.end() || !activation->is_string() || prompt == entry.end() || !prompt->is_string())
    return std::nullopt;
  AgentBundle bundle;
  bundle.id = id->get<std::string>();
  bundle.order = order->get<std::int64_t>();
  bundle.activation = activation->get<std::string>();
  bundle.prompt = prompt->get<std::string>();
  if (!valid_bundle_id(bundle.id) || bundle.order < 0 || bundle.order > kAgentBundleMaxOrder ||
      !known_bundle_activation(bundle.activation) || !known_bundle_prompt(bundle.prompt))
    return std::nullopt;
  if (const auto tools = entry.find("requiresTools"); tools != entry.end()) {
    if (!tools->is_array()) return std::nullopt;
    for (const auto& tool : *tools) {
      if (!tool.is_string() || tool.get_ref<const std::string&>().empty()) return std::nullopt;
      bundle.requires_tools.push_back(tool.get<std::string>());
    }
  }
  const auto content = entry.find("content");
  if (bundle.prompt == "custom") {
    if (content == entry.end() || !content->is_string()) return std::nullopt;
    bundle.content = content->get<std::string>();
    if (bundle.content->empty() || bundle.content->size() > kAgentBundleContentMaxBytes) return std::nullopt;
  } else if (content != entry.end()) {
    return std::nullopt;
  }
  return bundle;
}

}  // namespace

bool known_profile_section(std::string_view name) noexcept { return listed(kProfileSections, name); }
bool known_bundle_activation(std::string_view activation) noexcept { return listed(kActivations, activation); }
bool known_bundle_prompt(std::string_view prompt) noexcept { return listed(kPrompts, prompt); }

std::expected<AgentComposition, std::string> parse_agent_profile(std::string_view document,
                                                                 std::string_view host_surface,
                                                                 std::string_view run_source) {
  if (document.size() > kAgentBundleDocumentMaxBytes) return std::unexpected(std::string(kDocumentTooLarge));
  const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("Agent bundle 不是有效的 JSON 对象"));
  const auto version = doc.find("schemaVersion");
  if (version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::unexpected(std::string(kUnsupportedSchemaVersion));
  const auto profile = doc.find("profileId");
  const auto bundles = doc.find("bundles");
  if (profile == doc.end() || !profile->is_string() || bundles == doc.end() || !bundles->is_array())
    return std::unexpected(std::string(kInvalidBundles));

  std::vector<AgentBundle> parsed;
  std::map<std::string, std::string> ids;
  std::set<std::int64_t> orders;
  for (const auto& entry : *bundles) {
    auto bundle = read_bundle(entry);
    if (!bundle || !orders.insert(bundle->order).second ||
        !ids.emplace(bundle->id, bundle->prompt).second)
      return std::unexpected(std::string(kInvalidBundles));
    parsed.push_back(std::move(*bundle));
  }
  std::stable_sort(parsed.begin(), parsed.end(), [](const auto& a, const auto& b) { return a.order < b.order; });

  std::map<std::string, std::string> sections;
  if (const auto found = doc.find("sections"); found != doc.end()) {
    if (!found->is_object()) return std::unexpected(std::string(kInvalidBundles));
    for (const auto& [name, value] : found->items()) {
      if (!known_profile_section(name)) return std::unexpected(std::string(kInvalidBundles));
      sections.emplace(name, value.dump());
    }
  }

  AgentComposition composition;
  composition.profile_id = profile->get<std::string>();
  composition.host_surface = std::string(host_surface);
  composition.run_source = std::string(run_source);
  composition.bundles = std::make_shared<const std::vector<AgentBundle>>(std::move(parsed));
  composition.sections = std::make_shared<const std::map<std::string, std::string>>(std::move(sections));
  composition.bundle_ids = std::make_shared<const std::map<std::string, std::string>>(std::move(ids));
  return composition;
}

}  // namespace hadrel::product_shell::plugins
