// The gateway's media model catalogue (image, speech, transcription and video
// models with their billing and voices), one process-wide cached copy per
// gateway key for 600 seconds, and the speech outcome the speech preference
// commands check their choices against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::product_shell::velmora {

enum class MediaKind { image_generation, image_edit, speech, transcription, video_generation };

struct MediaVoice {
  std::string id;
  std::string name;
  bool operator==(const MediaVoice&) const = default;
};

struct MediaBilling {
  std::string metric;  // PER_REQUEST, PER_SECOND, PER_IMAGE or PER_CHARACTER
  double tokens_per_unit = 0;
  nlohmann::json image_tiers;  // the `image_tiers` array for PER_IMAGE, else null
  bool operator==(const MediaBilling&) const = default;
};

struct MediaModel {
  std::string id;
  std::vector<std::string> interface_types;  // upper case
  std::string model_type;                    // lower case
  std::string display_name;
  std::string description;
  std::optional<MediaBilling> billing;
  std::vector<MediaVoice> voices;
  std::vector<MediaKind> kinds;
  bool operator==(const MediaModel&) const = default;
};

// The models of a catalogue body (its `data`, else `models` array; other bodies
// give none).
std::vector<MediaModel> parse_media_catalogue(const nlohmann::json& body);

// Up to 256 bytes; no drive-letter prefix; not "__proto__", "prototype" or
// "constructor"; "/"-separated non-empty parts of ASCII letters, digits and _ - . + :
bool is_catalog_identifier(std::string_view id);

enum class SpeechCatalogStatus { ready, empty, unauthenticated, forbidden, unavailable };

struct SpeechCatalogOutcome {
  SpeechCatalogStatus status = SpeechCatalogStatus::unavailable;
  std::vector<MediaModel> speech_models;      // ready: catalogue order
  std::optional<std::string> default_model;   // the first speech model
  std::optional<std::string> error_code;      // failures: the service error's code
  std::string error_message;
};

// The speech part of the gateway's media catalogue for `gateway_key`; no key
// is unauthenticated and sends nothing. Blocks the calling thread for the fetch.
SpeechCatalogOutcome fetch_velmora_media_catalog(const std::optional<std::string>& gateway_key);

}  // namespace hadrel::product_shell::velmora
