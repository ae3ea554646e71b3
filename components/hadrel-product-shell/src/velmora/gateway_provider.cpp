#include <hadrel_product_shell/velmora/gateway_provider.hpp>

#include <fmt/format.h>

#include <hadrel_llm/gateway.hpp>
#include <hadrel_product_shell/velmora/model_catalog.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::product_shell::velmora {

nlohmann::json entries_to_model_caps(const std::vector<ModelCatalogEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json cap = nlohmann::ordered_json::object();
    const auto put_text = [&cap](const char* key, const std::string& value) {
      if (!value.empty()) cap[key] = value;
    };
    cap["id"] = entry.id;
    put_text("name", entry.name);
    put_text("kind", entry.kind.value_or(""));
    put_text("vendor", entry.vendor.value_or(""));
    put_text("group", entry.group.value_or(""));
    if (!entry.capabilities.empty()) cap["capabilities"] = entry.capabilities;
    cap["multimodal"] = has_media_modality(entry.input_modalities);
    cap["source"] = "catalog";
    if (!entry.input_modalities.empty()) cap["inputModalities"] = entry.input_modalities;
    put_text("description", entry.description);
    put_text("icon", entry.icon);
    cap["reasoning"] = entry.reasoning;
    out.push_back(nlohmann::json::parse(cap.dump()));
  }
  return out;
}

llm::Provider velmora_provider_record(std::string_view key, const std::vector<ModelCatalogEntry>& entries,
                                      const std::string& model) {
  llm::Provider provider;
  provider.id = std::string(llm::kVelmoraProviderId);
  provider.name = std::string(llm::kVelmoraProviderName);
  provider.base_url = llm::velmora_gateway_base_url();
  provider.api_key = std::string(key);
  provider.model = model;
  for (const auto& entry : entries) provider.models.push_back(entry.id);
  provider.model_caps = entries_to_model_caps(entries);
  provider.is_default = true;
  provider.api_style = types::ApiStyle::auto_;
  return provider;
}

std::expected<std::string, std::string> choose_velmora_model(const std::vector<ModelCatalogEntry>& entries,
                                                             const std::optional<std::string>& preferred) {
  const std::string wanted = preferred ? std::string(util::trim_unicode(*preferred)) : std::string();
  if (!wanted.empty()) {
    for (const auto& entry : entries) {
      if (entry.id == wanted) return entry.id;
    }
    return std::unexpected(fmt::format("Velmora 货架上没有模型 {}，不会自动改用其它模型", wanted));
  }
  if (entries.empty()) return std::unexpected(std::string("Velmora 当前没有可用的 LLM 模型"));
  return entries.front().id;
}

std::expected<llm::Provider, std::string> resolve_velmora_provider(std::string_view key,
                                                                   const std::optional<std::string>& preferred) {
  auto entries = fetch_velmora_models(key);
  if (!entries) return std::unexpected(entries.error());
  auto model = choose_velmora_model(*entries, preferred);
  if (!model) return std::unexpected(model.error());
  return velmora_provider_record(key, *entries, *model);
}

}  // namespace hadrel::product_shell::velmora
