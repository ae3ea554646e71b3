// The speech (text-to-speech) settings of the gateway account: the speech
// catalogue status, and the account's default model and voice, checked against
// the catalogue and stored under the account's numeric user id.
//
// The signed-in account is read under the process-wide account lock, which is
// never held across a catalogue fetch; a choice is stored only when the account
// is still the one the catalogue was asked for. Every failure is the JSON text
// of a coded error (`code`, `message`). Calls block (store and gateway): run
// them on the blocking pool. Safe for concurrent use.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_product_shell/velmora/media_catalog.hpp>
#include <hadrel_repos/model_assignments.hpp>

namespace hadrel::app::settings {

inline constexpr std::string_view kTtsUnauthenticated = "TTS_UNAUTHENTICATED";
inline constexpr std::string_view kTtsForbidden = "TTS_FORBIDDEN";
inline constexpr std::string_view kTtsCatalogUnavailable = "TTS_CATALOG_UNAVAILABLE";
inline constexpr std::string_view kTtsStoreUnavailable = "TTS_STORE_UNAVAILABLE";
inline constexpr std::string_view kTtsAccountChanged = "TTS_ACCOUNT_CHANGED";
inline constexpr std::string_view kTtsInvalidSelection = "TTS_INVALID_SELECTION";

// The message of a speech error code (an unknown code reads as the catalogue one).
std::string_view speech_error_message(std::string_view code);
// The JSON text of the coded error.
std::string speech_error(std::string_view code);

// The signed-in gateway account, or why there is none.
struct SpeechAccount {
  std::string owner_id;     // the account's user id
  std::string gateway_key;  // the gateway credential
  bool operator==(const SpeechAccount&) const = default;
};
enum class SpeechAccountReason {
  edition,  // this edition offers no gateway speech settings
  sign_in,  // not signed in, or the gateway key is not ready
  read,     // the account or its key could not be read
};
using SpeechAccountSnapshot = std::expected<SpeechAccount, SpeechAccountReason>;

// What the speech commands reach outside themselves; tests script them.
struct SpeechServices {
  // Called with the account lock held.
  std::function<SpeechAccountSnapshot()> account;
  std::function<product_shell::velmora::SpeechCatalogOutcome(const SpeechAccount&)> catalog;
  std::function<std::expected<repos::VelmoraTtsPreference, std::string>(std::string_view owner_id)> load;
  std::function<std::expected<void, std::string>(std::string_view owner_id, const repos::VelmoraTtsPreference&)> save;
};

// The account snapshot of this build: the edition reason in the international
// edition; else the stored account's user id and the gateway credential.
SpeechAccountSnapshot read_speech_account(const core::CoreState& core);

// The signed-in account, the gateway's media catalogue and the settings store.
SpeechServices host_speech_services(std::shared_ptr<const core::CoreState> core);

// The process-wide lock over the signed-in account.
std::mutex& account_state_lock();

using SpeechResult = std::expected<nlohmann::json, std::string>;

// `status`, `defaultModelId`, `models`.
SpeechResult list_tts_options(const SpeechServices& services, const nlohmann::json& params);
// `modelId`, `voiceId`.
SpeechResult get_tts_preference(const SpeechServices& services, const nlohmann::json& params);
SpeechResult set_tts_preference(const SpeechServices& services, const nlohmann::json& params);

}  // namespace hadrel::app::settings
