#include <hadrel_product_shell/velmora/model_picker.hpp>

#include <algorithm>

#include <hadrel_llm/gateway.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::product_shell::velmora {

namespace model_picker_detail {

struct AutoTexts {
  std::string_view name;
  std::string_view description;
};

AutoTexts auto_texts(std::string_view language) {
  if (language == "en") return {"Auto", "Picks a suitable model for each task"};
  if (language == "ja") return {"自動", "タスクごとに適したモデルを選びます"};
  if (language == "ko") return {"자동", "작업마다 알맞은 모델을 고릅니다"};
  if (language == "es") return {"Automático", "Elige un modelo adecuado para cada tarea"};
  return {"自动", "根据任务自动选择合适的模型"};
}

bool has_image(const std::vector<std::string>& modalities) {
  return std::ranges::any_of(modalities, [](const std::string& m) { return util::ascii_lower(m) == "image"; });
}

}  // namespace model_picker_detail

device::CatalogueModel catalogue_model_of(const ModelCatalogEntry& entry) {
  device::CatalogueModel out;
  out.id = entry.id;
  out.name = entry.name;
  out.provider_id = entry.provider_id;
  out.description = entry.description;
  out.kind = entry.kind.value_or("");
  out.vendor = entry.vendor.value_or("");
  out.group = entry.group.value_or("");
  out.capabilities = entry.capabilities;
  out.icon = entry.icon;
  out.context_window = entry.context_window.value_or(0);
  out.max_tokens = entry.max_tokens.value_or(0);
  out.reasoning = entry.reasoning;
  out.input_modalities = entry.input_modalities;
  return out;
}

std::vector<device::CatalogueModel> catalogue_models_of(const std::vector<ModelCatalogEntry>& entries) {
  std::vector<device::CatalogueModel> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(catalogue_model_of(e));
  return out;
}

void enrich_from_model_profiles(std::vector<ModelCatalogEntry>& entries, const device::ModelProfiles& profiles) {
  for (auto& entry : entries) {
    const auto it = std::ranges::find_if(profiles.profiles, [&](const device::ModelProfile& p) { return p.id == entry.id; });
    if (it == profiles.profiles.end()) continue;
    if ((!entry.group || entry.group->empty()) && !it->tier.empty()) entry.group = it->tier;
    if (entry.description.empty()) entry.description = it->desc;
    entry.reasoning = entry.reasoning || it->reasoning;
    if (it->multimodal && !model_picker_detail::has_image(entry.input_modalities)) {
      if (entry.input_modalities.empty()) entry.input_modalities.emplace_back("text");
      entry.input_modalities.emplace_back("image");
    }
  }
}

std::string normalize_picker_language(const std::optional<std::string>& language) {
  if (!language) return "zh";
  const std::string tag = util::ascii_lower(util::trim_unicode(*language));
  for (std::string_view known : {"zh", "en", "ja", "ko", "es"}) {
    if (tag == known || tag.starts_with(std::string(known) + "-") || tag.starts_with(std::string(known) + "_")) {
      return std::string(known);
    }
  }
  return "zh";
}

ModelPicker assemble_model_picker(const device::ModelProfiles& profiles, std::string_view language,
                                  const std::vector<ModelCatalogEntry>& gateway_models) {
  ModelPicker out;
  if (!gateway_models.empty()) {
    out.models = gateway_models;
  } else {
    for (const auto& p : profiles.profiles) {
      ModelCatalogEntry entry;
      entry.id = p.id;
      entry.name = p.id;
      entry.provider_id = std::string(llm::kVelmoraProviderId);
      entry.provider_name = std::string(llm::kVelmoraProviderName);
      entry.description = p.desc;
      if (!p.tier.empty()) entry.group = p.tier;
      entry.reasoning = p.reasoning;
      entry.input_modalities = {"text"};
      if (p.multimodal) entry.input_modalities.emplace_back("image");
      out.models.push_back(std::move(entry));
    }
  }
  const auto texts = model_picker_detail::auto_texts(language);
  AutoEntry& a = out.auto_entry;
  a.provider_name = std::string(texts.name);
  a.name = std::string(texts.name);
  a.description = std::string(texts.description);
  a.auto_default = device::document_auto_default(profiles);
  if (a.auto_default.empty() && !out.models.empty()) a.auto_default = out.models.front().id;
  a.selection = ModelSelection{std::string(kAutoProviderId), std::string()};
  out.default_selection = a.selection;
  return out;
}

std::expected<nlohmann::ordered_json, std::string> model_picker_to_json(const ModelPicker& picker) {
  auto models = model_entries_to_json(picker.models);
  if (!models) return std::unexpected(models.error());
  const AutoEntry& a = picker.auto_entry;
  nlohmann::ordered_json auto_json = nlohmann::ordered_json::object();
  auto_json["kind"] = a.kind;
  auto_json["id"] = a.id;
  auto_json["providerId"] = a.provider_id;
  auto_json["providerName"] = a.provider_name;
  auto_json["name"] = a.name;
  auto_json["nameKey"] = a.name_key;
  auto_json["description"] = a.description;
  auto_json["descriptionKey"] = a.description_key;
  auto_json["autoDefault"] = a.auto_default;
  auto_json["icon"] = a.icon;
  auto_json["selection"] = model_selection_to_json(a.selection);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["defaultSelection"] = model_selection_to_json(picker.default_selection);
  out["auto"] = std::move(auto_json);
  out["models"] = std::move(*models);
  return out;
}

}  // namespace hadrel::product_shell::velmora
