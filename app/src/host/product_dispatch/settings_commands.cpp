#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>

#include "settings_command_parts.hpp"

#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/settings/settings_snapshot.hpp>
#include <hadrel_lib/settings/settings_view.hpp>
#include <hadrel_lib/settings/speech_preference.hpp>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include <hadrel_db/db_error.hpp>
#include <hadrel_device/model_profiles.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_types/model_identity.hpp>
#include <hadrel_types/provider_artwork.hpp>
#include <hadrel_types/provider_presets.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::product_dispatch {

namespace settings_commands_detail {

using repos::ProviderModelCap;

constexpr std::string_view kVelmoraSaveRefused = "Velmora 是 Tolvane 的宿主内置供应商，不能修改";
constexpr std::string_view kVelmoraDeleteRefused = "Velmora 是 Tolvane 的宿主内置供应商，不能删除";
constexpr std::string_view kKeyUnavailable = "existing provider API key is unavailable; enter the API key again";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct VisionDecision {
  bool multimodal = false;
  std::string source;
};

// The image-input decision for a model known only by its id. No model profile
// catalogue ships with this build, so no profile entry ever applies.
VisionDecision vision_for_model_id(std::string_view id) {
  static constexpr std::array<std::string_view, 6> kNegative = {"不支持多模态", "非多模态", "无视觉",
                                                                "不支持视觉", "不支持图片", "不支持看图"};
  static constexpr std::array<std::string_view, 10> kPositive = {
      "多模态", "全模态", "视觉理解", "视觉问答", "截图分析", "看图", "图片和视频", "文本、图片", "multimodal", "vision"};
  static constexpr std::array<std::string_view, 7> kHeuristic = {"vision",  "gpt-4o",   "gpt-4.1", "gpt-5",
                                                                 "claude-3", "claude-4", "gemini"};
  const std::string lower = ascii_lower(id);
  const bool negative = std::ranges::any_of(kNegative, [&](std::string_view p) { return contains(id, p); });
  const bool positive =
      std::ranges::any_of(kPositive, [&](std::string_view p) { return contains(id, p) || contains(lower, p); });
  VisionDecision out;
  out.source = (positive && !negative) ? "description" : "heuristic";
  if (negative) return out;
  if (positive) {
    out.multimodal = true;
    return out;
  }
  out.multimodal = std::ranges::any_of(kHeuristic, [&](std::string_view p) { return contains(lower, p); });
  return out;
}

ProviderModelCap default_cap(const std::string& id) {
  const VisionDecision vision = vision_for_model_id(id);
  std::vector<std::string> modalities{"text"};
  if (vision.multimodal) modalities.emplace_back("image");
  types::ModelIdentityInput input;
  input.id = id;
  input.modalities = modalities;
  input.name = id;
  const types::ModelIdentity identity = types::classify_model_identity(input);
  ProviderModelCap cap;
  cap.id = id;
  cap.name = identity.name;
  cap.kind = identity.kind;
  cap.vendor = identity.vendor;
  cap.group = identity.group;
  cap.capabilities = identity.capabilities;
  cap.multimodal = vision.multimodal;
  cap.source = vision.source;
  cap.input_modalities = std::move(modalities);
  cap.icon = identity.icon;
  cap.reasoning = identity.reasoning;
  return cap;
}

void complete_cap(ProviderModelCap& cap) {
  types::ModelIdentityInput input;
  input.id = cap.id;
  input.modalities = cap.input_modalities;
  input.capability_words = cap.capabilities;
  if (!util::is_blank(cap.name)) input.name = cap.name;
  if (!util::is_blank(cap.icon)) input.icon = cap.icon;
  if (cap.reasoning) input.reasoning = true;
  const types::ModelIdentity identity = types::classify_model_identity(input);
  if (cap.name.empty()) cap.name = identity.name;
  if (cap.kind.empty()) cap.kind = identity.kind;
  if (cap.vendor.empty()) cap.vendor = identity.vendor;
  if (cap.group.empty()) cap.group = identity.group;
  if (cap.capabilities.empty()) cap.capabilities = identity.capabilities;
  if (!cap.icon.starts_with("data:image/")) cap.icon = identity.icon;
  cap.reasoning = cap.reasoning || identity.reasoning;
}

void overlay_text(std::string& into, const std::string& from) {
  if (!from.empty()) into = from;
}

std::string db_text(const db::DbError& error) { return error.text(); }

std::string conversion_text(const std::string& message) { return db::DbError::conversion(message).text(); }

repos::ProviderKeyLookup key_lookup(repos::ProviderSecretStore& secrets) {
  return repos::local_provider_key_lookup(secrets);
}

std::expected<std::string, std::string> opt_string(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::string{};
  if (!it->is_string()) return std::unexpected(fmt::format("invalid provider: {} must be a string", key));
  return it->get<std::string>();
}

}  // namespace settings_commands_detail

std::vector<repos::ProviderModelCap> build_model_caps(const std::vector<repos::ProviderModelCap>& stored,
                                                      const std::vector<repos::ProviderModelCap>& submitted,
                                                      const std::vector<std::string>& models) {
  using namespace settings_commands_detail;
  std::map<std::string, ProviderModelCap> work;
  for (const auto& cap : stored) {
    if (std::ranges::find(models, cap.id) != models.end()) work[cap.id] = cap;
  }
  for (const auto& cap : submitted) {
    ProviderModelCap merged;
    if (auto it = work.find(cap.id); it != work.end()) merged = it->second;
    merged.id = cap.id;
    overlay_text(merged.name, cap.name);
    overlay_text(merged.kind, cap.kind);
    overlay_text(merged.vendor, cap.vendor);
    overlay_text(merged.group, cap.group);
    overlay_text(merged.source, cap.source);
    overlay_text(merged.description, cap.description);
    overlay_text(merged.icon, cap.icon);
    if (!cap.capabilities.empty()) merged.capabilities = cap.capabilities;
    if (!cap.input_modalities.empty()) merged.input_modalities = cap.input_modalities;
    merged.multimodal = merged.multimodal || cap.multimodal;
    merged.reasoning = merged.reasoning || cap.reasoning;
    work[cap.id] = std::move(merged);
  }
  std::vector<ProviderModelCap> out;
  out.reserve(models.size());
  for (const auto& model : models) {
    auto it = work.find(model);
    ProviderModelCap cap = it != work.end() ? it->second : default_cap(model);
    complete_cap(cap);
    out.push_back(std::move(cap));
  }
  return out;
}

std::expected<repos::Provider, std::string> provider_from_json(const nlohmann::json& value) {
  using namespace settings_commands_detail;
  static constexpr std::array<std::string_view, 10> kMembers = {"id",      "name",     "baseUrl", "apiKey",  "model",
                                                                "isDefault", "presetId", "models", "apiStyle", "modelCaps"};
  constexpr std::size_t kRequired = 5;
  nlohmann::json object = nlohmann::json::object();
  if (value.is_array()) {
    // The positional form: members in declared order, trailing optional ones may be left out.
    if (value.size() > kMembers.size() || value.size() < kRequired) {
      return std::unexpected(fmt::format("invalid provider: invalid length {}, expected {} to {} elements", value.size(),
                                         kRequired, kMembers.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kMembers[i])] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return std::unexpected(std::string("invalid provider: expected an object or an array"));
  }
  repos::Provider provider;
  for (auto [key, field] : {std::pair{"id", &provider.id}, std::pair{"name", &provider.name},
                            std::pair{"baseUrl", &provider.base_url}, std::pair{"apiKey", &provider.api_key},
                            std::pair{"model", &provider.model}}) {
    const auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("invalid provider: missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid provider: {} must be a string", key));
    *field = it->get<std::string>();
  }
  if (auto it = object.find("isDefault"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(std::string("invalid provider: isDefault must be a boolean"));
    provider.is_default = it->get<bool>();
  }
  if (auto it = object.find("presetId"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid provider: presetId must be a string"));
    provider.preset_id = it->get<std::string>();
  }
  if (auto it = object.find("models"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("invalid provider: models must be an array"));
    for (const auto& model : *it) {
      if (!model.is_string()) return std::unexpected(std::string("invalid provider: models must hold strings"));
      provider.models.push_back(model.get<std::string>());
    }
  }
  if (auto it = object.find("apiStyle"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid provider: apiStyle must be a string"));
    auto style = types::parse_api_style(it->get_ref<const std::string&>());
    if (!style) return std::unexpected(fmt::format("invalid provider: {}", style.error().message));
    provider.api_style = *style;
  }
  if (auto it = object.find("modelCaps"); it != object.end() && !it->is_null()) {
    auto caps = repos::parse_provider_model_caps(it->dump());
    if (!caps) return std::unexpected(fmt::format("invalid provider: {}", caps.error()));
    provider.model_caps = std::move(*caps);
  }
  return provider;
}

std::expected<std::optional<repos::Provider>, std::string> load_provider_row(const core::CoreState& core,
                                                                             repos::ProviderSecretStore& secrets,
                                                                             std::string_view id) {
  using namespace settings_commands_detail;
  auto lock = core::core_db_lock(core);
  auto row = repos::get_provider(lock.connection(), id, key_lookup(secrets), secrets);
  if (!row) return std::unexpected(db_text(row.error()));
  return std::move(*row);
}

std::expected<repos::Provider, std::string> save_provider_record(const core::CoreState& core,
                                                                 repos::ProviderSecretStore& secrets,
                                                                 repos::Provider provider) {
  using namespace settings_commands_detail;
  auto lock = core::core_db_lock(core);
  db::DbConnection& conn = lock.connection();
  std::vector<ProviderModelCap> stored_caps;
  if (auto stored = repos::get_provider(conn, provider.id, key_lookup(secrets), secrets); stored && *stored) {
    stored_caps = (*stored)->model_caps;
  }
  provider.model_caps = build_model_caps(stored_caps, provider.model_caps, provider.models);
  if (provider.id.empty()) provider.id = util::generate_nanoid(kProviderIdAlphabet, 8);
  // The command flags the row only: the default-provider setting has its own commands.
  auto saved = repos::save_provider(conn, provider, secrets, false);
  if (!saved) return std::unexpected(db_text(saved.error()));
  return std::move(*saved);
}

std::expected<void, std::string> delete_provider_record(const core::CoreState& core,
                                                        repos::ProviderSecretStore& secrets, std::string_view id) {
  auto lock = core::core_db_lock(core);
  // Deleting an id without a row still clears what may name it.
  if (auto deleted = repos::delete_provider(lock.connection(), id, secrets, false); !deleted) {
    return std::unexpected(deleted.error().text());
  }
  return {};
}

std::expected<void, std::string> store_default_provider(const core::CoreState& core, std::string_view id) {
  auto lock = core::core_db_lock(core);
  if (auto stored = repos::set_default_provider(lock.connection(), std::string(id)); !stored) {
    return std::unexpected(stored.error().text());
  }
  return {};
}

std::expected<void, std::string> clear_default_provider(const core::CoreState& core) {
  auto lock = core::core_db_lock(core);
  if (auto cleared = repos::set_default_provider(lock.connection(), std::nullopt); !cleared) {
    return std::unexpected(cleared.error().text());
  }
  return {};
}

std::expected<void, std::string> hydrate_provider_credentials(
    const core::CoreState& core, repos::ProviderSecretStore& secrets,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  using namespace settings_commands_detail;
  auto lock = core::core_db_lock(core);
  db::DbConnection& conn = lock.connection();
  {
    auto tx = db::DbTransaction::begin(conn);
    if (!tx) return std::unexpected(db_text(tx.error()));
    for (const auto& [id, key] : entries) {
      auto marked = conn.execute_cached_with("UPDATE providers SET api_key = ? WHERE id = ?",
                                             std::string(repos::kLocalStoragePlaceholder), id);
      if (!marked) return std::unexpected(db_text(marked.error()));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(db_text(committed.error()));
  }
  // Sealing keeps each key in memory again and, when the vault is open, in the vault.
  for (const auto& [id, key] : entries) {
    if (auto sealed = secrets.seal_credential(conn, id, key); !sealed) {
      return std::unexpected(conversion_text(sealed.error()));
    }
  }
  return {};
}

namespace settings_commands_detail {

CommandResult run_save_provider(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                const nlohmann::json& args) {
  const nlohmann::json& source = args.is_object() && args.contains("provider") ? args.at("provider") : args;
  auto provider = provider_from_json(source);
  if (!provider) return std::unexpected(provider.error());
  if (provider->id == repos::kGatewayProviderId) return std::unexpected(std::string(kVelmoraSaveRefused));
  // A key written into the URL would be stored and shown in clear: refused as the provider test refuses it.
  if (llm::base_url_has_credentials(provider->base_url))
    return std::unexpected(std::string(llm::kBaseUrlCredentialsMessage));
  bool preserve = false;
  if (args.is_object()) {
    auto it = args.find("preserveExistingApiKey");
    if (it == args.end()) it = args.find("preserve_existing_api_key");
    preserve = it != args.end() && it->is_boolean() && it->get<bool>();
  }
  if (preserve && util::is_blank(provider->api_key)) {
    auto stored = load_provider_row(core, secrets, provider->id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || util::is_blank((*stored)->api_key)) return std::unexpected(std::string(kKeyUnavailable));
    provider->api_key = (*stored)->api_key;
  }
  auto saved = save_provider_record(core, secrets, std::move(*provider));
  if (!saved) return std::unexpected(saved.error());
  auto shown = settings::write_provider_json(*saved);
  if (!shown) return std::unexpected(shown.error());
  return std::move(*shown);
}

CommandResult run_delete_provider(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                  const nlohmann::json& args) {
  auto id = args_required_trimmed_str(args, "id");
  if (!id) return std::unexpected(id.error());
  if (*id == repos::kGatewayProviderId) return std::unexpected(std::string(kVelmoraDeleteRefused));
  if (auto stored = load_provider_row(core, secrets, *id); !stored) return std::unexpected(stored.error());
  if (auto deleted = delete_provider_record(core, secrets, *id); !deleted) return std::unexpected(deleted.error());
  return nlohmann::json{{"ok", true}};
}

CommandResult run_list_provider_presets() {
  nlohmann::json presets = nlohmann::json::array();
  for (const auto& preset : types::list_domestic_provider_presets()) {
    presets.push_back(nlohmann::json::parse(types::provider_preset_to_json(preset).dump()));
  }
  return types::decorate_provider_icons(nlohmann::json{{"presets", std::move(presets)}});
}

// Subscription sign-in is switched off in this edition: the commands check
// their arguments and then refuse, or report that nothing is signed in.
CommandResult run_subscription_command(std::string_view name, const nlohmann::json& args) {
  constexpr std::string_view kDisabled = "SUBSCRIPTION_PROVIDERS_DISABLED";
  const auto required = [&args](std::initializer_list<std::string_view> keys) -> std::expected<std::string, std::string> {
    std::string first;
    for (auto key : keys) {
      auto value = args_required_trimmed_str(args, key);
      if (!value) return std::unexpected(value.error());
      if (first.empty()) first = std::move(*value);
    }
    return first;
  };
  if (name == "subscription_auth_start") {
    if (auto ok = required({"vendor", "method"}); !ok) return std::unexpected(ok.error());
    return std::unexpected(std::string(kDisabled));
  }
  if (name == "subscription_auth_finish" || name == "subscription_auth_cancel") {
    if (auto ok = required({"pendingId"}); !ok) return std::unexpected(ok.error());
    if (name == "subscription_auth_cancel") return nlohmann::json(false);
    return std::unexpected(std::string(kDisabled));
  }
  auto vendor = required({"vendor"});
  if (!vendor) return std::unexpected(vendor.error());
  if (name == "subscription_auth_clear") return std::unexpected(std::string(kDisabled));
  return nlohmann::json{{"vendor", *vendor}, {"compiled", false}, {"runtimeEnabled", false},
                        {"connected", false}, {"expired", false}};
}

CommandResult run_get_model_profiles(const DispatchContext& context) {
  const device::ModelProfiles profiles = context.core ? device::load_model_profiles(context.core->paths.data_dir)
                                                      : device::builtin_model_profiles();
  return nlohmann::json::parse(device::model_profiles_to_json(profiles).dump());
}

// The model of the built-in gateway provider; not checked against the gateway's list.
CommandResult run_set_velmora_model(const core::CoreState& core, const nlohmann::json& args) {
  std::optional<std::string> model;
  if (args.is_object()) {
    for (const char* key : {"model", "modelId", "id"}) {
      const auto it = args.find(key);
      if (it == args.end()) continue;
      if (it->is_string() && !util::is_blank(it->get_ref<const std::string&>())) {
        model = std::string(util::trim_unicode(it->get_ref<const std::string&>()));
      }
      break;
    }
  }
  if (!model) return std::unexpected(std::string("model required"));
  auto lock = core::core_db_lock(core);
  if (auto put = repos::put_setting_value(lock.connection(), "velmoraModel", *model); !put) {
    return std::unexpected(put.error().text());
  }
  return nlohmann::json{{"ok", true}, {"model", *model}};
}

CommandResult run_hydrate_local_credentials(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                            const nlohmann::json& args) {
  std::vector<std::pair<std::string, std::string>> kept;
  if (args.is_object()) {
    if (auto entries = args.find("entries"); entries != args.end() && entries->is_array()) {
      for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto id_it = entry.find("providerId");
        const auto key_it = entry.find("apiKey");
        std::string id = id_it != entry.end() && id_it->is_string()
                             ? std::string(util::trim_unicode(id_it->get_ref<const std::string&>()))
                             : std::string{};
        std::string key = key_it != entry.end() && key_it->is_string() ? key_it->get<std::string>() : std::string{};
        const std::string_view trimmed_key = util::trim_unicode(key);
        const bool placeholder = repos::is_api_key_placeholder(key) || trimmed_key == repos::kSubscriptionOauthMarker;
        if (id.empty() || id == repos::kGatewayProviderId || placeholder) continue;
        kept.emplace_back(std::move(id), std::move(key));
      }
    }
  }
  // Every key serves this process first, whatever becomes of the store writes.
  secrets.remember_credentials(kept);
  if (auto stored = hydrate_provider_credentials(core, secrets, kept); !stored) {
    return std::unexpected(stored.error());
  }
  return nlohmann::json{{"count", kept.size()}, {"ok", true}};
}

}  // namespace settings_commands_detail

boost::asio::awaitable<CommandResult> handle_settings_command(std::string_view name, nlohmann::json args,
                                                              DispatchContext& context) {
  using namespace settings_commands_detail;
  // Commands that need no store.
  if (name == "list_provider_presets") co_return run_list_provider_presets();
  if (name.starts_with("subscription_auth_")) co_return run_subscription_command(name, args);
  if (name == "get_model_profiles") co_return run_get_model_profiles(context);
  if (!context.core) co_return std::unexpected(not_available_in_build("settings", name));

  const std::shared_ptr<core::CoreState>& shared = context.core;
  const core::CoreState& core = *shared;
  if (name == "get_settings") co_return run_get_settings(shared);
  if (name == "update_settings") co_return run_update_settings(shared, args);
  if (name == "update_system") co_return run_update_system(shared, args);
  if (name == "update_profile" || name == "update_preferences" || name == "update_workbench" ||
      name == "update_tool_hooks") {
    co_return run_update_section(shared, name, args);
  }
  if (name == "update_computer_use" || name == "update_computer_use_settings") {
    co_return run_update_computer_use(shared, args);
  }
  if (name == "create_workspace") co_return run_create_workspace(shared, args);
  if (name == "update_run_hooks") co_return run_update_run_hooks(core, args);
  if (name == "test_run_hooks") {
    auto tested = run_test_run_hooks(core, args);
    co_return co_await std::move(tested);
  }
  if (name == "get_sandbox_status") co_return run_get_sandbox_status(core);
  if (name == "save_permission_rule") co_return run_save_permission_rule(core, args);
  if (name == "list_permission_rules") co_return run_list_permission_rules(core);
  if (name == "remove_permission_rule") co_return run_remove_permission_rule(core, args);
  if (name == "list_tts_options") co_return settings::list_tts_options(settings::host_speech_services(shared), args);
  if (name == "get_tts_preference") co_return settings::get_tts_preference(settings::host_speech_services(shared), args);
  if (name == "set_tts_preference") co_return settings::set_tts_preference(settings::host_speech_services(shared), args);

  CredentialSecretStore secrets;
  if (name == "get_providers" || name == "list_providers") co_return run_list_providers(core, secrets);
  if (name == "fetch_provider_model_catalog") co_return run_fetch_provider_model_catalog(core, secrets, args);
  if (name == "resolve_provider_models") co_return run_resolve_provider_models(core, args);
  if (name == "list_model_picker") co_return run_list_model_picker(core, secrets, args);
  if (name == "set_velmora_model") co_return run_set_velmora_model(core, args);
  if (name == "save_provider") co_return run_save_provider(core, secrets, args);
  if (name == "delete_provider") co_return run_delete_provider(core, secrets, args);
  if (name == "hydrate_local_credentials") co_return run_hydrate_local_credentials(core, secrets, args);
  if (name == "test_provider") co_return run_test_provider(core, secrets, args);
  if (name == "fetch_provider_models") co_return run_fetch_provider_models(core, secrets, args);
  co_return std::unexpected(fmt::format("internal product_dispatch: unhandled {}", name));
}

}  // namespace hadrel::app::product_dispatch
