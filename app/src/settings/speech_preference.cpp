#include <hadrel_lib/settings/speech_preference.hpp>

#include <hadrel_account/account.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/host/product_dispatch/command_errors.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::settings {

namespace speech_preference_detail {

namespace velmora = product_shell::velmora;

std::string_view reason_code(SpeechAccountReason reason) {
  switch (reason) {
    case SpeechAccountReason::edition: return kTtsForbidden;
    case SpeechAccountReason::sign_in: return kTtsUnauthenticated;
    case SpeechAccountReason::read: return kTtsCatalogUnavailable;
  }
  return kTtsCatalogUnavailable;
}

std::string_view reason_status(SpeechAccountReason reason) {
  switch (reason) {
    case SpeechAccountReason::edition: return "forbidden";
    case SpeechAccountReason::sign_in: return "unauthenticated";
    case SpeechAccountReason::read: return "unavailable";
  }
  return "unavailable";
}

std::string_view status_word(velmora::SpeechCatalogStatus status) {
  switch (status) {
    case velmora::SpeechCatalogStatus::ready: return "ready";
    case velmora::SpeechCatalogStatus::empty: return "empty";
    case velmora::SpeechCatalogStatus::unauthenticated: return "unauthenticated";
    case velmora::SpeechCatalogStatus::forbidden: return "forbidden";
    case velmora::SpeechCatalogStatus::unavailable: return "unavailable";
  }
  return "unavailable";
}

// The code of a catalogue that could not be read; none for a read catalogue.
std::optional<std::string_view> failure_code(velmora::SpeechCatalogStatus status) {
  switch (status) {
    case velmora::SpeechCatalogStatus::ready:
    case velmora::SpeechCatalogStatus::empty: return std::nullopt;
    case velmora::SpeechCatalogStatus::unauthenticated: return kTtsUnauthenticated;
    case velmora::SpeechCatalogStatus::forbidden: return kTtsForbidden;
    case velmora::SpeechCatalogStatus::unavailable: return kTtsCatalogUnavailable;
  }
  return kTtsCatalogUnavailable;
}

nlohmann::json status_json(std::string_view status, const std::string& default_model,
                           nlohmann::json models = nlohmann::json::array()) {
  return nlohmann::json{{"status", status}, {"defaultModelId", default_model}, {"models", std::move(models)}};
}

// A model's default voice is its first listed voice.
std::string default_voice(const velmora::MediaModel& model) {
  return model.voices.empty() ? std::string() : model.voices.front().id;
}

nlohmann::json model_json(const velmora::MediaModel& model) {
  nlohmann::json voices = nlohmann::json::array();
  for (const auto& voice : model.voices) voices.push_back({{"id", voice.id}, {"displayName", voice.name}});
  nlohmann::json out{{"id", model.id},
                     {"displayName", model.display_name},
                     {"defaultVoiceId", default_voice(model)},
                     {"voices", std::move(voices)}};
  if (model.billing) {
    const bool variable = model.billing->metric == "PER_IMAGE" && model.billing->image_tiers.is_array() &&
                          !model.billing->image_tiers.empty();
    out["billing"] = {{"unit", model.billing->metric},
                      {"tokensPerUnit", model.billing->tokens_per_unit},
                      {"variableImagePrice", variable}};
  }
  return out;
}

SpeechAccountSnapshot locked_account(const SpeechServices& services) {
  std::lock_guard guard(account_state_lock());
  return services.account();
}

bool empty_params(const nlohmann::json& params) { return params.is_null() || (params.is_object() && params.empty()); }

std::optional<repos::VelmoraTtsPreference> decode_preference(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto model = params.find("modelId");
  const auto voice = params.find("voiceId");
  if (model == params.end() || voice == params.end() || !model->is_string() || !voice->is_string()) {
    return std::nullopt;
  }
  return repos::VelmoraTtsPreference{model->get<std::string>(), voice->get<std::string>()};
}

nlohmann::json preference_json(const repos::VelmoraTtsPreference& preference) {
  return nlohmann::json{{"modelId", preference.model_id}, {"voiceId", preference.voice_id}};
}

std::optional<repos::VelmoraTtsPreference> resolve_selection(const std::vector<velmora::MediaModel>& models,
                                                             const repos::VelmoraTtsPreference& wanted) {
  const auto model = std::ranges::find_if(models, [&](const auto& m) { return m.id == wanted.model_id; });
  if (model == models.end()) return std::nullopt;
  const std::string voice = wanted.voice_id.empty() ? default_voice(*model) : wanted.voice_id;
  const bool listed = std::ranges::any_of(model->voices, [&](const auto& v) { return v.id == voice; });
  if (voice.empty() || !listed) return std::nullopt;
  return repos::VelmoraTtsPreference{model->id, voice};
}

}  // namespace speech_preference_detail

std::string_view speech_error_message(std::string_view code) {
  if (code == kTtsUnauthenticated) return "请登录并等待 Velmora 凭据就绪";
  if (code == kTtsForbidden) return "当前版本或云后端不提供 Velmora 语音设置";
  if (code == kTtsStoreUnavailable) return "无法读取或保存当前账号的默认音色";
  if (code == kTtsAccountChanged) return "账号状态已变化，请重新打开语音设置";
  if (code == kTtsInvalidSelection) return "当前语音模型或音色不可选，请刷新目录并重新选择";
  return "当前无法读取 Velmora 语音目录";
}

std::string speech_error(std::string_view code) {
  return product_dispatch::product_command_error(code, speech_error_message(code));
}

std::mutex& account_state_lock() {
  static std::mutex lock;
  return lock;
}

SpeechAccountSnapshot read_speech_account(const core::CoreState& core) {
  if (types::is_intl_edition()) return std::unexpected(SpeechAccountReason::edition);
  auto state = account::read_account_state(core);
  if (!state) return std::unexpected(SpeechAccountReason::read);
  if (!state->userid || util::is_blank(*state->userid)) return std::unexpected(SpeechAccountReason::sign_in);
  CredentialSecretStore secrets;
  auto key = secrets.local_credential(repos::kGatewayProviderId);
  if (!key || util::is_blank(*key)) return std::unexpected(SpeechAccountReason::sign_in);
  return SpeechAccount{std::string(util::trim_unicode(*state->userid)), std::string(util::trim_unicode(*key))};
}

SpeechServices host_speech_services(std::shared_ptr<const core::CoreState> core) {
  SpeechServices services;
  services.account = [core] { return read_speech_account(*core); };
  services.catalog = [](const SpeechAccount& account) {
    return product_shell::velmora::fetch_velmora_media_catalog(account.gateway_key);
  };
  services.load = [core](std::string_view owner) -> std::expected<repos::VelmoraTtsPreference, std::string> {
    auto lock = core::core_db_lock(*core);
    auto loaded = repos::load_tts_preference(lock.connection(), owner);
    if (!loaded) return std::unexpected(loaded.error().text());
    return std::move(*loaded);
  };
  services.save = [core](std::string_view owner,
                         const repos::VelmoraTtsPreference& preference) -> std::expected<void, std::string> {
    auto lock = core::core_db_lock(*core);
    if (auto saved = repos::save_tts_preference(lock.connection(), owner, preference); !saved) {
      return std::unexpected(saved.error().text());
    }
    return {};
  };
  return services;
}

SpeechResult list_tts_options(const SpeechServices& services, const nlohmann::json& params) {
  using namespace speech_preference_detail;
  if (!empty_params(params)) return std::unexpected(speech_error(kTtsInvalidSelection));
  const SpeechAccountSnapshot before = locked_account(services);
  if (!before) return status_json(reason_status(before.error()), "");
  const velmora::SpeechCatalogOutcome outcome = services.catalog(*before);
  const SpeechAccountSnapshot after = locked_account(services);
  if (!after || *after != *before) return status_json("unavailable", "");
  nlohmann::json models = nlohmann::json::array();
  if (!failure_code(outcome.status)) {
    for (const auto& model : outcome.speech_models) models.push_back(model_json(model));
  }
  return status_json(status_word(outcome.status), outcome.default_model.value_or(""), std::move(models));
}

SpeechResult get_tts_preference(const SpeechServices& services, const nlohmann::json& params) {
  using namespace speech_preference_detail;
  if (!empty_params(params)) return std::unexpected(speech_error(kTtsInvalidSelection));
  std::lock_guard guard(account_state_lock());
  const SpeechAccountSnapshot account = services.account();
  if (!account) return std::unexpected(speech_error(reason_code(account.error())));
  if (!repos::tts_preference_key(account->owner_id)) return preference_json({});
  auto stored = services.load(account->owner_id);
  if (!stored) return std::unexpected(speech_error(kTtsStoreUnavailable));
  return preference_json(*stored);
}

SpeechResult set_tts_preference(const SpeechServices& services, const nlohmann::json& params) {
  using namespace speech_preference_detail;
  const auto wanted = decode_preference(params);
  if (!wanted) return std::unexpected(speech_error(kTtsInvalidSelection));
  const SpeechAccountSnapshot account = locked_account(services);
  if (!account) return std::unexpected(speech_error(reason_code(account.error())));

  repos::VelmoraTtsPreference chosen;
  if (!wanted->model_id.empty() || !wanted->voice_id.empty()) {
    if (!velmora::is_catalog_identifier(wanted->model_id) ||
        (!wanted->voice_id.empty() && !velmora::is_catalog_identifier(wanted->voice_id))) {
      return std::unexpected(speech_error(kTtsInvalidSelection));
    }
    const velmora::SpeechCatalogOutcome outcome = services.catalog(*account);
    if (auto code = failure_code(outcome.status)) return std::unexpected(speech_error(*code));
    auto resolved = resolve_selection(outcome.speech_models, *wanted);
    if (!resolved) return std::unexpected(speech_error(kTtsInvalidSelection));
    chosen = std::move(*resolved);
  }

  std::lock_guard guard(account_state_lock());
  const SpeechAccountSnapshot now = services.account();
  if (!now || *now != *account) return std::unexpected(speech_error(kTtsAccountChanged));
  if (!repos::tts_preference_key(now->owner_id)) return std::unexpected(speech_error(kTtsStoreUnavailable));
  if (!services.save(now->owner_id, chosen)) return std::unexpected(speech_error(kTtsStoreUnavailable));
  return preference_json(chosen);
}

}  // namespace hadrel::app::settings
