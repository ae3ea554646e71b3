#include <hadrel_product_shell/velmora/model_list.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include <hadrel_llm/gateway.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/llm_timeouts.hpp>
#include <hadrel_product_shell/velmora/model_catalog.hpp>
#include <hadrel_types/model_identity.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::product_shell::velmora {

using nlohmann::json;

namespace model_list_detail {

constexpr std::uint64_t kFetchTimeoutMs = 20000;
constexpr std::int64_t kCacheFreshSeconds = 599;

struct CacheSlot {
  std::string key_digest;
  std::vector<ModelListEntry> models;
  std::chrono::steady_clock::time_point stored_at;
};

// The one process-wide cache slot; the mutex is held only to read or replace it.
struct ModelCache {
  std::mutex mutex;
  std::optional<CacheSlot> slot;
};

ModelCache& model_cache() {
  static ModelCache cache;
  return cache;
}

void cache_store(std::string_view key, const std::vector<ModelListEntry>& models) {
  CacheSlot slot{util::sha256_hex(key), models, std::chrono::steady_clock::now()};
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  cache.slot = std::move(slot);
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* at_pointer(const json& value, const char* pointer) {
  const json::json_pointer ptr(pointer);
  if (!value.is_object() || !value.contains(ptr)) return nullptr;
  return &value.at(ptr);
}

std::optional<std::string> non_blank_text(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = util::trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first non-blank text among the keys, in the "velmora" object first and then the element.
std::optional<std::string> first_text(const json& element, std::initializer_list<std::string_view> keys, bool velmora_first) {
  std::vector<const json*> holders;
  if (velmora_first) {
    if (const json* v = member(element, "velmora"); v && v->is_object()) holders.push_back(v);
  }
  holders.push_back(&element);
  for (const json* holder : holders) {
    for (auto key : keys) {
      if (auto t = non_blank_text(member(*holder, key))) return t;
    }
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A JSON number or numeric text, not below 0.
std::optional<double> rate_of(const json* v) {
  if (!v) return std::nullopt;
  std::optional<double> n;
  if (v->is_number()) {
    n = v->get<double>();
  } else if (v->is_string()) {
    n = catalog_number(json{{"n", *v}}, {"n"});
  }
  if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
  return n;
}

bool cache_hit_enabled(const json& billing) {
  const json* v = member(billing, "cache_hit_enabled");
  if (!v) return true;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const std::string word = util::ascii_lower(util::trim_unicode(v->get_ref<const std::string&>()));
    return word == "1" || word == "true";
  }
  return true;
}

std::uint64_t rounded_count(std::optional<double> n) {
  if (!n || !std::isfinite(*n) || *n <= 0) return 0;
  const double r = std::round(*n);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

bool passes_filters(const json& element, std::string& id, std::optional<std::string>& vendor) {
  std::string model_type;
  if (const json* t = member(element, "model_type"); t && t->is_string())
    model_type = util::ascii_lower(util::trim_unicode(t->get_ref<const std::string&>()));
  static constexpr std::string_view kSkippedTypes[] = {"embedding", "rerank", "image", "audio", "video",
                                                       "asr",       "tts",    "ocr",   "decision"};
  for (auto skipped : kSkippedTypes)
    if (model_type == skipped) return false;

  bool responses = false;
  if (const json* types = at_pointer(element, "/velmora/interface_types"); types && types->is_array()) {
    for (const auto& t : *types) {
      if (auto text = non_blank_text(&t); text && util::ascii_lower(*text) == "responses") responses = true;
    }
  }
  if (!responses && model_type != "llm") return false;

  auto trimmed_id = non_blank_text(member(element, "id"));
  if (!trimmed_id) return false;
  if (is_reserved_model_id(*trimmed_id) || iequals(*trimmed_id, "tolvane-kb-builder")) return false;
  vendor = first_text(element, {"owned_by", "ownedBy", "vendor", "publisher"}, true);
  if (!is_supported_model_family(*trimmed_id, vendor, false)) return false;
  id = std::move(*trimmed_id);
  return true;
}

ModelListEntry build_entry(const json& element, std::string id, const std::optional<std::string>& vendor) {
  ModelListEntry entry;
  const std::string display =
      first_text(element, {"display_name", "displayName", "name", "normalized_name", "normalizedName"}, true).value_or(id);

  bool tag_multimodal = false;
  bool tag_reasoning = false;
  if (const json* tags = at_pointer(element, "/velmora/tags"); tags && tags->is_array()) {
    for (const auto& t : *tags) {
      auto tag = non_blank_text(&t);
      if (!tag) continue;
      if (contains(*tag, "多模态") || iequals(*tag, "multimodal") || iequals(*tag, "vision")) tag_multimodal = true;
      if (contains(*tag, "推理") || contains(*tag, "思考") || iequals(*tag, "reasoning") || iequals(*tag, "thinking"))
        tag_reasoning = true;
    }
  }

  entry.description = catalog_description(element);
  entry.input_modalities = catalog_input_modalities(element);
  if ((tag_multimodal || is_image_capable_model(id, display, entry.description, entry.input_modalities)) &&
      !has_media_modality(entry.input_modalities))
    entry.input_modalities.emplace_back("image");

  if (const json* billing = at_pointer(element, "/velmora/billing"); billing && billing->is_object()) {
    if (auto r = rate_of(member(*billing, "input_tokens_per_million"))) entry.token_rate_input = *r / 1000000.0;
    if (auto r = rate_of(member(*billing, "output_tokens_per_million"))) entry.token_rate_output = *r / 1000000.0;
    if (cache_hit_enabled(*billing)) entry.token_rate_cache = rate_of(member(*billing, "cache_input_multiplier"));
  }
  entry.free = entry.token_rate_input && entry.token_rate_output && *entry.token_rate_input == 0 &&
               *entry.token_rate_output == 0;

  const auto own_icon = first_text(element, {"icon", "icon_url", "iconUrl", "logo"}, false);
  types::ModelIdentityInput input;
  input.id = id;
  input.modalities = entry.input_modalities;
  input.name = display;
  input.owner = vendor;
  input.provider_id = std::string(llm::kVelmoraProviderId);
  input.icon = own_icon;
  if (tag_reasoning || catalog_supports_reasoning(element)) input.reasoning = true;
  types::ModelIdentity identity = types::classify_model_identity(input);

  entry.name = std::move(identity.name);
  if (!identity.kind.empty()) entry.kind = std::move(identity.kind);
  if (!identity.vendor.empty()) entry.vendor = std::move(identity.vendor);
  if (!identity.group.empty()) entry.group = std::move(identity.group);
  entry.capabilities = std::move(identity.capabilities);
  entry.reasoning = identity.reasoning;
  entry.icon = std::move(identity.icon);
  if (own_icon &&
      (own_icon->starts_with("data:image/") || own_icon->starts_with("https://") || own_icon->starts_with("http://")) &&
      !types::mentions_brantle(display) && !types::mentions_brantle(id))
    entry.icon = *own_icon;

  entry.context_window = catalog_context_window(element).value_or(gateway_context_length(element));
  if (const std::uint64_t max_tokens =
          rounded_count(catalog_number(element, {"max_tokens", "maxTokens", "max_output_tokens", "maxOutputTokens"})))
    entry.max_tokens = max_tokens;
  entry.id = std::move(id);
  entry.provider_id = std::string(llm::kVelmoraProviderId);
  entry.provider_name = std::string(llm::kVelmoraProviderName);
  return entry;
}

}  // namespace model_list_detail

namespace mld = model_list_detail;

nlohmann::ordered_json model_entry_to_json(const ModelCatalogEntry& entry) {
  using ojson = nlohmann::ordered_json;
  const auto count = [](const std::optional<std::uint64_t>& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson out = ojson::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["providerId"] = entry.provider_id;
  out["providerName"] = entry.provider_name;
  out["description"] = entry.description;
  if (entry.kind) out["kind"] = *entry.kind;
  if (entry.vendor) out["vendor"] = *entry.vendor;
  if (entry.group) out["group"] = *entry.group;
  out["capabilities"] = entry.capabilities;
  out["icon"] = entry.icon;
  out["contextWindow"] = count(entry.context_window);
  out["maxTokens"] = count(entry.max_tokens);
  out["reasoning"] = entry.reasoning;
  out["inputModalities"] = entry.input_modalities;
  if (entry.cost != ModelCost{}) {
    out["cost"] = {{"input", entry.cost.input},
                   {"output", entry.cost.output},
                   {"cacheRead", entry.cost.cache_read},
                   {"cacheWrite", entry.cost.cache_write}};
  }
  if (entry.free) out["free"] = *entry.free;
  if (entry.model_coefficient) out["modelCoefficient"] = *entry.model_coefficient;
  if (entry.token_rate_input) out["tokenRateInput"] = *entry.token_rate_input;
  if (entry.token_rate_output) out["tokenRateOutput"] = *entry.token_rate_output;
  if (entry.token_rate_cache) out["tokenRateCache"] = *entry.token_rate_cache;
  return out;
}

std::expected<nlohmann::ordered_json, std::string> model_entries_to_json(const std::vector<ModelCatalogEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    for (const std::string* text : {&entry.id, &entry.name, &entry.provider_id, &entry.provider_name, &entry.description}) {
      if (!util::is_valid_utf8(*text)) return std::unexpected(std::string("model entry text is not valid UTF-8"));
    }
    out.push_back(model_entry_to_json(entry));
  }
  return out;
}

nlohmann::ordered_json model_selection_to_json(const ModelSelection& selection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["providerId"] = selection.provider_id;
  out["modelId"] = selection.model_id;
  return out;
}

void normalize_model_list(std::vector<ModelListEntry>& entries) {
  for (auto& entry : entries) {
    types::ModelIdentityInput input;
    input.id = entry.id;
    input.modalities = entry.input_modalities;
    input.capability_words = entry.capabilities;
    if (!entry.name.empty()) input.name = entry.name;
    input.owner = entry.vendor;
    input.provider_id = entry.provider_id;
    if (!entry.icon.empty()) input.icon = entry.icon;
    if (entry.reasoning) input.reasoning = true;
    types::ModelIdentity identity = types::classify_model_identity(input);
    if (entry.name.empty()) entry.name = std::move(identity.name);
    if ((!entry.kind || entry.kind->empty()) && !identity.kind.empty()) entry.kind = std::move(identity.kind);
    if ((!entry.vendor || entry.vendor->empty()) && !identity.vendor.empty()) entry.vendor = std::move(identity.vendor);
    if ((!entry.group || entry.group->empty()) && !identity.group.empty()) entry.group = std::move(identity.group);
    if (entry.capabilities.empty()) entry.capabilities = std::move(identity.capabilities);
    if (entry.icon.empty()) entry.icon = std::move(identity.icon);
    if (!has_media_modality(entry.input_modalities) &&
        is_image_capable_model(entry.id, entry.name, entry.description, entry.input_modalities))
      entry.input_modalities.emplace_back("image");
  }
}

std::expected<std::vector<ModelListEntry>, std::string> parse_velmora_models(const json& body) {
  const json* list = &body;
  if (body.is_object()) {
    list = mld::member(body, "data");
    if (!list) list = mld::member(body, "models");
  }
  if (!list || !list->is_array()) return std::unexpected(std::string("Velmora 模型列表缺少 data/models 数组"));
  std::vector<ModelListEntry> out;
  std::unordered_set<std::string> seen;
  for (const auto& element : *list) {
    std::string id;
    std::optional<std::string> vendor;
    if (!mld::passes_filters(element, id, vendor)) continue;
    if (!seen.insert(id).second) continue;
    out.push_back(mld::build_entry(element, std::move(id), vendor));
  }
  normalize_model_list(out);
  return out;
}

std::string velmora_models_url(std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/models?{}", base, "include=velmora&interface_type=RESPONSES");
}

std::optional<std::vector<ModelListEntry>> velmora_model_cache_get(std::string_view key) {
  const std::string digest = util::sha256_hex(key);
  auto& cache = mld::model_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.slot || cache.slot->key_digest != digest) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cache.slot->stored_at);
  if (age.count() > mld::kCacheFreshSeconds) return std::nullopt;
  return cache.slot->models;
}

std::vector<std::string> cached_velmora_model_ids() {
  std::vector<std::string> ids;
  auto& cache = mld::model_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.slot) return ids;
  for (const auto& entry : cache.slot->models) ids.push_back(entry.id);
  return ids;
}

std::expected<std::vector<ModelListEntry>, std::string> fetch_velmora_models(std::string_view key,
                                                                            const util::CancellationToken& cancel) {
  const std::string trimmed(util::trim_unicode(key));
  if (trimmed.empty()) return std::unexpected(std::string("Velmora 宿主凭据未注入"));
  if (auto cached = velmora_model_cache_get(trimmed)) return std::move(*cached);

  // The model-call client's settings: redirect rule, connect time-out, user agent.
  const llm::HttpClientConfig config = llm::build_llm_http_client()->config();
  llm::HttpRequest request;
  request.method = "GET";
  request.url = velmora_models_url(llm::velmora_effective_base_url());
  // The key travels only in these headers; none of them is ever logged.
  request.headers = {{"Authorization", fmt::format("Bearer {}", trimmed)},
                     {std::string(llm::kVelmoraKeyHeader), trimmed},
                     {"Accept", "application/json"}};
  // One 20-second budget for the headers and the whole body.
  llm::CallTimeLimitScope limit(llm::CallTimeLimit{mld::kFetchTimeoutMs / 1000, 0});
  llm::LlmTimeouts timeouts;
  timeouts.stream_idle_ms = mld::kFetchTimeoutMs;
  timeouts.request_header_timeout_ms = mld::kFetchTimeoutMs;
  timeouts.connect_timeout_ms = std::min(config.connect_timeout_ms, mld::kFetchTimeoutMs);
  llm::HttpClientConfig bounded = config;
  bounded.connect_timeout_ms = timeouts.connect_timeout_ms;

  auto response = llm::send_http_attempt(bounded, std::move(request), timeouts, cancel);
  if (!response) return std::unexpected(fmt::format("请求 Velmora 模型列表失败: {}", response.error().message));
  const std::uint16_t status = response->head.status;
  std::optional<std::string> request_id = response->head.header("x-request-id");
  if (request_id && !llm::is_visible_header_value(*request_id)) request_id.reset();
  auto text = llm::read_bounded_body(*response, cancel);
  if (!text) return std::unexpected(fmt::format("Velmora 模型列表响应无效 (HTTP {}): {}", status, text.error().message));

  json body;
  try {
    body = json::parse(*text);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("Velmora 模型列表响应无效 (HTTP {}): {}", status, e.what()));
  }
  const bool error_body = body.is_object() && body.contains("error");
  if (status < 200 || status > 299 || error_body) {
    std::string message = "Velmora 模型列表请求失败";
    if (const json* m = mld::at_pointer(body, "/error/message"); m && m->is_string()) {
      message = m->get<std::string>();
    } else if (const json* m2 = mld::member(body, "message"); m2 && m2->is_string()) {
      message = m2->get<std::string>();
    }
    const std::string id_suffix = request_id ? fmt::format(" (requestId: {})", *request_id) : std::string();
    return std::unexpected(fmt::format("{} (HTTP {}){}", message, status, id_suffix));
  }
  auto models = parse_velmora_models(body);
  if (!models) return models;
  mld::cache_store(trimmed, *models);
  return models;
}

}  // namespace hadrel::product_shell::velmora
