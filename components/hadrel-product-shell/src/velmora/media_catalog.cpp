#include <hadrel_product_shell/velmora/media_catalog.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::product_shell::velmora {

namespace media_catalog_detail {

using nlohmann::json;

constexpr std::int64_t kCacheSeconds = 600;
constexpr std::size_t kBodyMessageChars = 400;
constexpr std::uint64_t kFetchTimeoutMs = 20000;

struct CacheEntry {
  std::string key_digest;
  std::vector<MediaModel> models;
  std::chrono::steady_clock::time_point fetched_at;
};

struct Cache {
  std::mutex mutex;
  std::optional<CacheEntry> entry;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

const json* at(const json& value, const char* pointer) {
  const json::json_pointer ptr(pointer);
  if (!value.is_object() || !value.contains(ptr)) return nullptr;
  return &value.at(ptr);
}

std::string text_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool valid_voice_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// At most `limit` code points.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) (void)util::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

std::vector<MediaVoice> read_voices(const json& element) {
  const json* list = at(element, "/velmora/voices");
  if (!list || !list->is_array()) {
    auto it = element.find("voices");
    list = it != element.end() && it->is_array() ? &*it : nullptr;
  }
  std::vector<MediaVoice> out;
  if (!list) return out;
  std::set<std::string> seen;
  for (const auto& v : *list) {
    std::string id;
    std::string name;
    if (v.is_string()) {
      id = v.get<std::string>();
      name = id;
    } else if (v.is_object() && v.contains("id") && v["id"].is_string()) {
      id = v["id"].get<std::string>();
      auto dn = v.find("display_name");
      name = dn != v.end() && dn->is_string() ? dn->get<std::string>() : id;
    } else {
      continue;
    }
    if (!valid_voice_id(id) || !seen.insert(id).second) continue;
    out.push_back({id, cut_chars(name, 128)});
  }
  return out;
}

std::optional<MediaBilling> read_billing(const json& element) {
  const json* billing = at(element, "/velmora/billing");
  if (!billing || !billing->is_object()) return std::nullopt;
  if (text_member(*billing, "currency") != "PLATFORM_TOKEN") return std::nullopt;
  const std::string metric = text_member(*billing, "metric");
  if (metric != "PER_REQUEST" && metric != "PER_SECOND" && metric != "PER_IMAGE" && metric != "PER_CHARACTER") {
    return std::nullopt;
  }
  auto it = billing->find("tokens_per_unit");
  if (it == billing->end() || !it->is_number()) return std::nullopt;
  const double tokens = it->get<double>();
  if (!std::isfinite(tokens) || tokens < 0) return std::nullopt;
  MediaBilling out{metric, tokens, nullptr};
  if (metric == "PER_IMAGE") {
    if (auto tiers = billing->find("image_tiers"); tiers != billing->end() && tiers->is_array()) out.image_tiers = *tiers;
  }
  return out;
}

std::vector<MediaKind> kinds_of(const MediaModel& model) {
  std::vector<MediaKind> out;
  const auto add = [&out](MediaKind kind) {
    if (std::find(out.begin(), out.end(), kind) == out.end()) out.push_back(kind);
  };
  if (!model.interface_types.empty()) {
    for (const auto& type : model.interface_types) {
      if (type == "IMAGE_GENERATION") add(MediaKind::image_generation);
      if (type == "IMAGE_EDIT") add(MediaKind::image_edit);
      if (type == "SPEECH") add(MediaKind::speech);
      if (type == "TRANSCRIPTION") add(MediaKind::transcription);
      if (type == "VIDEO_GENERATION") add(MediaKind::video_generation);
    }
    return out;
  }
  const std::string& t = model.model_type;
  if (t == "tts") add(MediaKind::speech);
  if (t == "asr") add(MediaKind::transcription);
  if (t == "image") add(MediaKind::image_generation);
  if (t == "video") add(MediaKind::video_generation);
  if (t == "audio") {
    if (model.id == "whisper-1") add(MediaKind::transcription);
    if (model.id == "tts-1" || model.id == "tts-1-hd") add(MediaKind::speech);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_speech(const MediaModel& model) {
  return std::find(model.kinds.begin(), model.kinds.end(), MediaKind::speech) != model.kinds.end();
}

SpeechCatalogOutcome failure(std::uint16_t status, std::string code, std::string message) {
  SpeechCatalogOutcome out;
  out.status = status == 401   ? SpeechCatalogStatus::unauthenticated
               : status == 403 ? SpeechCatalogStatus::forbidden
                               : SpeechCatalogStatus::unavailable;
  out.error_code = std::move(code);
  out.error_message = std::move(message);
  return out;
}

std::string hyphenated_uuid() {
  const std::string hex = llm::random_uuid_v4_hex();
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

SpeechCatalogOutcome speech_outcome(const std::vector<MediaModel>& models) {
  SpeechCatalogOutcome out;
  for (const auto& model : models) {
    if (!is_speech(model)) continue;
    if (!out.default_model) out.default_model = model.id;
    if (is_catalog_identifier(model.id)) out.speech_models.push_back(model);
  }
  out.status = out.speech_models.empty() ? SpeechCatalogStatus::empty : SpeechCatalogStatus::ready;
  return out;
}

}  // namespace media_catalog_detail

std::vector<MediaModel> parse_media_catalogue(const nlohmann::json& body) {
  using namespace media_catalog_detail;
  const json* list = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) list = &*it;
    else if (auto m = body.find("models"); m != body.end()) list = &*m;
  }
  std::vector<MediaModel> out;
  if (!list || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const std::string raw_id = text_member(element, "id");
    const std::string id(util::trim_unicode(raw_id));
    if (id.empty()) continue;
    MediaModel model;
    model.id = id;
    if (const json* types = at(element, "/velmora/interface_types"); types && types->is_array()) {
      for (const auto& t : *types) {
        if (t.is_string()) model.interface_types.push_back(ascii_upper(util::trim_unicode(t.get_ref<const std::string&>())));
      }
    }
    model.model_type = util::ascii_lower(text_member(element, "model_type"));
    model.display_name = text_member(element, "display_name");
    if (model.display_name.empty()) model.display_name = text_member(element, "name");
    for (const char* key : {"description", "desc", "summary"}) {
      if (auto it = element.find(key); it != element.end() && it->is_string()) {
        model.description = it->get<std::string>();
        break;
      }
    }
    model.billing = read_billing(element);
    model.voices = read_voices(element);
    model.kinds = kinds_of(model);
    out.push_back(std::move(model));
  }
  return out;
}

bool is_catalog_identifier(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  if (id == "__proto__" || id == "prototype" || id == "constructor") return false;
  if (id.size() >= 2 && id[1] == ':' && ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z'))) return false;
  std::size_t part = 0;
  for (const char c : id) {
    if (c == '/') {
      if (part == 0) return false;
      part = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '+' || c == ':';
    if (!ok) return false;
    ++part;
  }
  return part > 0;
}

SpeechCatalogOutcome fetch_velmora_media_catalog(const std::optional<std::string>& gateway_key) {
  using namespace media_catalog_detail;
  if (!gateway_key || util::is_blank(*gateway_key)) {
    SpeechCatalogOutcome out;
    out.status = SpeechCatalogStatus::unauthenticated;
    return out;
  }
  const std::string key(util::trim_unicode(*gateway_key));
  const std::string digest = util::sha256_hex(key);
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.entry && c.entry->key_digest == digest &&
        std::chrono::steady_clock::now() - c.entry->fetched_at < std::chrono::seconds(kCacheSeconds)) {
      return speech_outcome(c.entry->models);
    }
  }
  llm::HttpClientConfig config = llm::build_llm_http_client()->config();
  config.connect_timeout_ms = std::min<std::uint64_t>(config.connect_timeout_ms, kFetchTimeoutMs);
  llm::HttpRequest request;
  request.method = "GET";
  request.url = llm::velmora_effective_base_url() + "/models?include=velmora";
  request.headers = llm::velmora_gateway_headers(key, hyphenated_uuid(), std::nullopt);
  request.headers.emplace_back("Accept", "application/json");
  llm::LlmTimeouts timeouts;
  timeouts.stream_idle_ms = kFetchTimeoutMs;
  timeouts.request_header_timeout_ms = kFetchTimeoutMs;
  timeouts.connect_timeout_ms = config.connect_timeout_ms;
  const util::CancellationToken cancel;
  auto response = llm::send_http_attempt(config, std::move(request), timeouts, cancel);
  if (!response) return failure(0, "SERVICE_UNAVAILABLE", response.error().message);
  const std::uint16_t status = response->head.status;
  auto text = llm::read_bounded_body(*response, cancel);
  if (!text) return failure(status, "SERVICE_UNAVAILABLE", text.error().message);
  const auto body = json::parse(*text, nullptr, false);
  const bool success = status >= 200 && status <= 299;
  if (body.is_discarded()) {
    std::string message = success ? std::string("Velmora 模型目录响应无效：服务返回的 JSON 无效")
                                  : cut_chars(*text, kBodyMessageChars);
    return failure(status, "INVALID_SERVICE_RESPONSE", std::move(message));
  }
  if (!success || (body.is_object() && body.contains("error"))) {
    std::string message;
    std::string code = "SERVICE_ERROR";
    if (const json* m = at(body, "/error/message"); m && m->is_string()) message = m->get<std::string>();
    else if (body.is_object()) message = text_member(body, "message");
    if (const json* c = at(body, "/error/code"); c && c->is_string()) code = c->get<std::string>();
    if (message.empty()) message = fmt::format("HTTP {}", status);
    return failure(status, std::move(code), std::move(message));
  }
  std::vector<MediaModel> models = parse_media_catalogue(body);
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entry = CacheEntry{digest, models, std::chrono::steady_clock::now()};
  }
  return speech_outcome(models);
}

}  // namespace hadrel::product_shell::velmora
