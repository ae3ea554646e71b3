// Provider commands that answer lists for the shell or talk to a provider:
// the masked provider list, the connectivity test and the model listing.
#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include <hadrel_account/account.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_device/model_profiles.hpp>
#include <hadrel_lib/settings/settings_snapshot.hpp>
#include <hadrel_lib/settings/settings_view.hpp>
#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_product_shell/velmora/catalog_prefetch.hpp>
#include <hadrel_product_shell/velmora/gateway_provider.hpp>
#include <hadrel_product_shell/velmora/model_catalog.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_product_shell/velmora/model_picker.hpp>
#include <hadrel_device/profile_sync.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_device/proxy_setting.hpp>
#include <hadrel_llm/anthropic_request.hpp>
#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/sse_stream_loop.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_types/provider_artwork.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::product_dispatch {

namespace velmora = product_shell::velmora;

namespace provider_commands_detail {

constexpr std::string_view kBrantleId = "brantle";
constexpr std::string_view kAccountMissing = "Tolvane 宿主账户凭据尚未提供，无法测试连通";
constexpr std::string_view kSharedGatewayRefused = "INTL_LLM_UNAVAILABLE: Tolvane 不使用共享 LLM 网关";
constexpr std::string_view kSubscriptionDisabled = "SUBSCRIPTION_PROVIDERS_DISABLED";
constexpr std::string_view kBaseUrlRequired = "baseUrl required";
constexpr std::string_view kTestFailed = "供应商连通性测试失败";
constexpr std::string_view kTestPassed = "基础请求通过；完整工具交互以实际任务为准";
constexpr std::string_view kNonJsonAnswer = "接口返回非 JSON 响应，模型测试未通过";
constexpr std::string_view kProtocolMismatch = "接口返回的模型响应不符合所选协议";
constexpr std::string_view kModelListNoArray = "模型列表响应缺少 data/models 数组";
constexpr std::string_view kPagingNoCursor = "模型目录分页缺少 last_id";
constexpr std::string_view kPagingStuck = "模型目录分页未推进";
constexpr std::size_t kMaxPageCursors = 101;

// A user id that reads as a positive finite number.
bool positive_number(std::string_view text) {
  const std::string trimmed(util::trim_unicode(text));
  if (trimmed.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  return end && *end == '\0' && std::isfinite(value) && value > 0;
}

// A random version-4 UUID as hyphenated lower-case text.
std::string random_uuid_text() {
  const std::string hex = llm::random_uuid_v4_hex();
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// A request member that is a string, non-blank after trimming, trimmed.
std::optional<std::string> request_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string trimmed(util::trim_unicode(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> stored_text(const std::string& value) {
  std::string trimmed(util::trim_unicode(value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The fields a test or a model listing was asked for, before the stored row fills the gaps.
struct ProviderRequest {
  std::optional<std::string> id;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;  // untrimmed, as sent
  std::optional<std::string> model;
  std::optional<std::string> api_style;
  std::optional<std::string> preset_id;
};

ProviderRequest read_provider_request(const nlohmann::json& fields, const nlohmann::json& top) {
  ProviderRequest out;
  out.base_url = request_text(fields, "baseUrl");
  out.model = request_text(fields, "model");
  out.api_style = request_text(fields, "apiStyle");
  out.preset_id = request_text(fields, "presetId");
  for (const nlohmann::json* source : {&fields, &top}) {
    if (!out.id) out.id = request_text(*source, "providerId");
    if (!out.id) out.id = request_text(*source, "id");
    if (!out.api_key && source->is_object()) {
      if (auto it = source->find("apiKey"); it != source->end() && it->is_string()) {
        out.api_key = it->get<std::string>();
      }
    }
  }
  return out;
}

bool is_subscription_marker(std::string_view key) { return util::trim_unicode(key) == repos::kSubscriptionOauthMarker; }

struct WorkingProvider {
  llm::Provider provider;
  // The request or the stored row names a subscription login.
  bool subscription = false;
};

// The temporary provider of a test or a model listing; never stored.
std::expected<WorkingProvider, std::string> build_working_provider(const ProviderRequest& request,
                                                                   const std::optional<repos::Provider>& stored,
                                                                   bool with_model) {
  WorkingProvider out;
  llm::Provider& p = out.provider;
  p.id = with_model ? "provider-test" : "provider-models";
  p.name = with_model ? "Provider Test" : "Provider Models";
  std::optional<std::string> base = request.base_url;
  if (!base && stored) base = stored_text(stored->base_url);
  if (!base) return std::unexpected(std::string(kBaseUrlRequired));
  while (!base->empty() && base->back() == '/') base->pop_back();
  if (base->empty()) return std::unexpected(std::string(kBaseUrlRequired));
  p.base_url = std::move(*base);

  if (request.api_key && !llm::is_secret_placeholder(*request.api_key)) {
    p.api_key = *request.api_key;
  } else if (stored && !llm::is_secret_placeholder(stored->api_key)) {
    p.api_key = std::string(util::trim_unicode(stored->api_key));
  }
  // A subscription login is never sent as a key; it is refused before any request.
  const bool request_real = request.api_key && !llm::is_secret_placeholder(*request.api_key);
  out.subscription = !request_real && ((request.api_key && is_subscription_marker(*request.api_key)) ||
                                       (stored && is_subscription_marker(stored->api_key)));

  if (with_model) {
    std::optional<std::string> model = request.model;
    if (!model && stored) model = stored_text(stored->model);
    p.model = model.value_or("gpt-4o-mini");
    p.models = {p.model};
  }
  if (request.api_style) {
    p.api_style = types::parse_api_style(*request.api_style).value_or(types::ApiStyle::auto_);
  } else if (stored) {
    p.api_style = stored->api_style;
  }
  if (request.preset_id) {
    p.preset_id = request.preset_id;
  } else if (stored && stored->preset_id && stored_text(*stored->preset_id)) {
    p.preset_id = stored->preset_id;
  }
  p.model_caps = nlohmann::json::array();
  return out;
}

types::ApiStyle style_of_code(std::uint8_t code) {
  switch (code) {
    case 1:
      return types::ApiStyle::responses;
    case 3:
      return types::ApiStyle::anthropic;
    default:
      return types::ApiStyle::chat;
  }
}

// A provider's failure as the text shown to the user, without the key in it.
std::string failure_text(const llm::UpstreamError& error, const llm::Provider& provider) {
  return llm::redact_api_key(llm::classify_upstream_error(error, provider).message, provider.api_key);
}

bool is_error_object(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("error");
  return it != body.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

bool matches_protocol(types::ApiStyle style, const nlohmann::json& body) {
  if (!body.is_object()) return false;
  switch (style) {
    case types::ApiStyle::chat: {
      const auto message = body.value(nlohmann::json::json_pointer("/choices/0/message"), nlohmann::json());
      const auto finish = body.value(nlohmann::json::json_pointer("/choices/0/finish_reason"), nlohmann::json());
      return message.is_object() && finish.is_string();
    }
    case types::ApiStyle::anthropic: {
      const auto type = body.find("type");
      const auto content = body.find("content");
      const auto stop = body.find("stop_reason");
      return type != body.end() && *type == "message" && content != body.end() && content->is_array() &&
             stop != body.end() && stop->is_string();
    }
    default: {
      const auto output = body.find("output");
      const auto status = body.find("status");
      return output != body.end() && output->is_array() && status != body.end() &&
             (*status == "completed" || *status == "incomplete");
    }
  }
}

std::expected<nlohmann::json, std::string> test_body(const llm::Provider& provider, types::ApiStyle style) {
  nlohmann::json body;
  if (style == types::ApiStyle::responses) {
    body = {{"model", provider.model},
            {"input", nlohmann::json::array({{{"role", "user"}, {"content", "Reply OK."}}})},
            {"stream", false},
            {"max_output_tokens", 64},
            {"store", false}};
  } else {
    std::vector<llm::LlmMessage> messages(3);
    messages[0].role = "system";
    messages[0].content = "You are a helpful assistant.";
    messages[1].role = "user";
    messages[1].content = "Reply OK.";
    messages[2].role = "developer";
    messages[2].content = "Answer briefly.";
    const std::optional<nlohmann::json> options = nlohmann::json{{"max_tokens", 64}};
    auto built = style == types::ApiStyle::chat ? llm::build_chat_completions_body(provider, messages, {}, options)
                                                : llm::anthropic_messages_request(provider, messages, {}, options);
    if (!built) return std::unexpected(failure_text(built.error(), provider));
    body = std::move(*built);
  }
  body["stream"] = false;
  body.erase("stream_options");
  return body;
}

// Sends one small model request per candidate protocol until one answers in
// its own protocol. The protocol that answered, or the failure text.
std::expected<types::ApiStyle, std::string> test_provider_connectivity(const llm::Provider& provider,
                                                                     const llm::HeaderList& extra_headers) {
  const llm::HttpClientConfig client{.connect_timeout_ms = 8000,
                                     .user_agent = "Tolvane",
                                     .proxy = device::apply_configured_proxy({})};
  const llm::LlmTimeouts timeouts{.stream_idle_ms = 20000, .connect_timeout_ms = 8000,
                                  .request_header_timeout_ms = 20000};
  const util::CancellationToken cancel;
  const auto preset = llm::resolve_provider_preset(provider);
  const bool automatic = provider.api_style == types::ApiStyle::auto_;
  std::string last_failure(kTestFailed);
  for (const std::uint8_t code : llm::candidate_protocols(provider)) {
    const types::ApiStyle style = style_of_code(code);
    auto endpoint = llm::build_provider_endpoint_url(provider.base_url, style, preset ? &*preset : nullptr);
    if (!endpoint) return std::unexpected(endpoint.error().message);
    auto body = test_body(provider, style);
    if (!body) return std::unexpected(body.error());

    llm::HttpRequest request;
    request.url = *endpoint;
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    llm::apply_provider_auth_headers(request.headers, provider, style);
    llm::apply_request_extra_headers(request, extra_headers);
    request.body = body->dump();
    auto response = llm::send_http_attempt(client, std::move(request), timeouts, cancel);
    if (!response) return std::unexpected(failure_text(response.error(), provider));
    const auto request_id = llm::response_request_id(response->head, "request-id", "x-request-id");
    const std::uint16_t status = response->head.status;
    auto text = llm::read_bounded_body(*response, cancel);
    if (!text) return std::unexpected(failure_text(text.error(), provider));

    if (status >= 200 && status <= 299) {
      const auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_discarded()) return std::unexpected(std::string(kNonJsonAnswer));
      if (is_error_object(parsed)) {
        return std::unexpected(failure_text(llm::parse_upstream_error_body(parsed, status, request_id), provider));
      }
      if (!matches_protocol(style, parsed)) return std::unexpected(std::string(kProtocolMismatch));
      if (automatic) llm::remember_protocol(provider, code);
      return style;
    }
    std::string message = llm::body_error_message(*text).value_or(*text);
    if (message.empty()) message = fmt::format("HTTP {}", status);
    const llm::UpstreamError error =
        llm::http_status_error(status, llm::redact_api_key(message, provider.api_key),
                               llm::redact_api_key(*text, provider.api_key), request_id);
    if (automatic && llm::is_request_incompatible(error)) {
      last_failure = failure_text(error, provider);
      continue;
    }
    return std::unexpected(failure_text(error, provider));
  }
  return std::unexpected(last_failure);
}

nlohmann::json test_result(const std::expected<types::ApiStyle, std::string>& outcome,
                           std::chrono::steady_clock::time_point started) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!outcome) return nlohmann::json{{"ok", false}, {"message", outcome.error()}, {"latencyMs", elapsed}};
  return nlohmann::json{{"ok", true},
                        {"apiStyle", std::string(types::api_style_text(*outcome))},
                        {"message", std::string(kTestPassed)},
                        {"validationLevel", "basic"},
                        {"latencyMs", elapsed}};
}

// `after_id` set to the cursor, every other query pair kept.
std::string with_page_cursor(const std::string& url, const std::string& cursor) {
  const std::size_t mark = url.find('?');
  std::string out = url.substr(0, mark);
  std::string query;
  if (mark != std::string::npos) {
    std::string_view rest = std::string_view(url).substr(mark + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const std::string_view name = pair.substr(0, pair.find('='));
      if (!pair.empty() && name != "after_id") {
        if (!query.empty()) query += '&';
        query += pair;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  char* escaped = curl_easy_escape(nullptr, cursor.data(), static_cast<int>(cursor.size()));
  const std::string encoded = escaped ? escaped : "";
  curl_free(escaped);
  if (!query.empty()) query += '&';
  query += "after_id=" + encoded;
  return out + "?" + query;
}

// One provider's model item as a catalogue entry (its id already read).
double normalized_price(double x) {
  if (x == 0) return 0;
  return std::fabs(x) >= 0.01 ? x : x * 1000000.0;
}

std::optional<double> cost_member(const nlohmann::json& item, std::initializer_list<std::string_view> keys) {
  const auto cost = item.find("cost");
  if (cost == item.end() || !cost->is_object()) return std::nullopt;
  return velmora::catalog_number(*cost, keys);
}

velmora::ModelCatalogEntry model_entry_from_provider_item(const nlohmann::json& item, const std::string& id,
                                                          const llm::Provider& provider) {
  const auto first_text = [&item](std::initializer_list<std::string_view> keys, bool non_blank) -> std::optional<std::string> {
    for (auto key : keys) {
      const auto it = item.find(key);
      if (it == item.end() || !it->is_string()) continue;
      if (non_blank && util::is_blank(it->get_ref<const std::string&>())) continue;
      return it->get<std::string>();
    }
    return std::nullopt;
  };
  velmora::ModelCatalogEntry e;
  e.id = id;
  e.name = first_text({"display_name", "displayName", "name", "model_name", "modelName"}, true)
               .transform([](const std::string& t) { return std::string(util::trim_unicode(t)); })
               .value_or(id);
  e.provider_id = provider.id;
  e.provider_name = provider.name;
  e.vendor = first_text({"owned_by", "ownedBy", "vendor"}, false);
  e.description = velmora::catalog_description(item);
  e.input_modalities = velmora::catalog_input_modalities(item);
  e.context_window = velmora::catalog_context_window(item);
  const auto flag = [&item](std::string_view key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_boolean() && it->get<bool>();
  };
  e.reasoning = flag("reasoning") || flag("reasoningSupported") || velmora::catalog_supports_reasoning(item);
  if (const auto caps = item.find("capabilities"); caps != item.end() && caps->is_array()) {
    for (const auto& c : *caps) {
      if (c.is_string()) e.capabilities.push_back(c.get<std::string>());
    }
  }
  e.icon = first_text({"icon", "icon_url", "iconUrl", "logo"}, false).value_or("");
  if (auto n = velmora::catalog_number(item, {"max_tokens", "maxTokens", "max_output_tokens", "maxOutputTokens"});
      n && *n > 0 && std::isfinite(*n)) {
    e.max_tokens = static_cast<std::uint64_t>(*n);
  }
  e.model_coefficient = velmora::catalog_number(item, {"model_coefficient", "modelCoefficient", "coefficient"});
  for (const char* key : {"free", "is_free", "isFree"}) {
    const auto it = item.find(key);
    if (it == item.end()) continue;
    if (it->is_boolean()) {
      e.free = it->get<bool>();
    } else if (it->is_number()) {
      e.free = it->get<double>() != 0;
    } else if (it->is_string()) {
      const std::string& t = it->get_ref<const std::string&>();
      if (t == "1" || t == "true") e.free = true;
      if (t == "0" || t == "false") e.free = false;
    }
    if (e.free) break;
  }
  const auto price = [&item](std::initializer_list<std::string_view> item_keys,
                             std::initializer_list<std::string_view> cost_keys) {
    std::optional<double> found = velmora::catalog_number(item, item_keys);
    if (!found) found = cost_member(item, cost_keys);
    return found ? normalized_price(*found) : 0.0;
  };
  e.cost.input = price({"inputPointPrice", "input_point_price", "prompt", "input_cost_per_token"}, {"input", "prompt"});
  e.cost.output =
      price({"outputPointPrice", "output_point_price", "completion", "output_cost_per_token"}, {"output", "completion"});
  e.cost.cache_read =
      price({"cacheReadPointPrice", "cache_read_point_price", "input_cache_read", "cacheRead"}, {"cacheRead", "cache_read"});
  e.cost.cache_write = price({"cacheWritePointPrice", "cache_write_point_price", "input_cache_write", "cacheWrite"},
                             {"cacheWrite", "cache_write"});
  return e;
}

// The models a provider offers, in its order, every page followed.
std::expected<std::vector<velmora::ModelCatalogEntry>, std::string> fetch_provider_model_list(
    const llm::Provider& provider) {
  const auto candidates = llm::candidate_protocols(provider);
  const bool anthropic = provider.api_style == types::ApiStyle::anthropic ||
                         (provider.api_style == types::ApiStyle::auto_ && candidates.size() == 1 && candidates[0] == 3);
  const types::ApiStyle style = anthropic ? types::ApiStyle::anthropic : types::ApiStyle::chat;
  const auto preset = llm::resolve_provider_preset(provider);
  auto endpoint = llm::build_provider_endpoint_url(provider.base_url, style, preset ? &*preset : nullptr);
  if (!endpoint) return std::unexpected(endpoint.error().message);
  std::string base = *endpoint;
  if (const std::size_t q = base.find('?'); q != std::string::npos) base.resize(q);
  for (std::string_view suffix : {"/chat/completions", "/messages"}) {
    if (std::string_view(base).ends_with(suffix)) {
      base.resize(base.size() - suffix.size());
      break;
    }
  }
  std::string url = base + "/models";

  const llm::HttpClientConfig client{.proxy = device::apply_configured_proxy({})};
  const llm::LlmTimeouts timeouts{};
  const util::CancellationToken cancel;
  std::vector<velmora::ModelCatalogEntry> entries;
  std::set<std::string> seen_ids;
  std::set<std::string> cursors;
  for (;;) {
    llm::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Accept", "application/json");
    llm::apply_provider_auth_headers(request.headers, provider, style);
    llm::apply_request_extra_headers(request, {});
    auto response = llm::send_http_attempt(client, std::move(request), timeouts, cancel);
    if (!response) {
      return std::unexpected(fmt::format("请求模型列表失败: {}",
                                         llm::redact_api_key(response.error().message, provider.api_key)));
    }
    const std::uint16_t status = response->head.status;
    const auto request_id = llm::response_request_id(response->head, "request-id", "x-request-id");
    auto text = llm::read_bounded_body(*response, cancel);
    if (!text) {
      return std::unexpected(fmt::format("模型列表响应无效 (HTTP {}): {}", status,
                                         llm::redact_api_key(text.error().message, provider.api_key)));
    }
    const auto body = nlohmann::json::parse(*text, nullptr, false);
    if (status < 200 || status > 299) {
      std::string message = llm::body_error_message(*text).value_or(*text);
      if (message.empty()) message = fmt::format("HTTP {}", status);
      return std::unexpected(failure_text(
          llm::http_status_error(status, llm::redact_api_key(message, provider.api_key),
                                 llm::redact_api_key(*text, provider.api_key), request_id),
          provider));
    }
    if (body.is_discarded()) {
      return std::unexpected(fmt::format("模型列表响应无效 (HTTP {}): invalid JSON", status));
    }
    if (is_error_object(body)) {
      return std::unexpected(failure_text(llm::parse_upstream_error_body(body, status, request_id), provider));
    }
    const nlohmann::json* items = nullptr;
    if (body.is_object() && body.contains("data") && body["data"].is_array()) {
      items = &body["data"];
    } else if (body.is_object() && body.contains("models") && body["models"].is_array()) {
      items = &body["models"];
    } else if (body.is_array()) {
      items = &body;
    }
    if (!items) return std::unexpected(std::string(kModelListNoArray));
    for (const auto& item : *items) {
      std::string id;
      if (item.is_string()) {
        id = item.get<std::string>();
      } else if (item.is_object()) {
        if (auto st = item.find("status"); st != item.end() && *st == "offline") continue;
        if (auto it = item.find("id"); it != item.end() && it->is_string()) id = it->get<std::string>();
      }
      id = std::string(util::trim_unicode(id));
      if (id.empty() || !seen_ids.insert(id).second) continue;
      if (item.is_object()) {
        entries.push_back(model_entry_from_provider_item(item, id, provider));
      } else {
        velmora::ModelCatalogEntry entry;
        entry.id = id;
        entry.name = id;
        entry.provider_id = provider.id;
        entry.provider_name = provider.name;
        entries.push_back(std::move(entry));
      }
    }
    const bool more = body.is_object() && body.value("has_more", nlohmann::json(false)) == true;
    if (!more) return entries;
    const auto last = body.find("last_id");
    if (last == body.end() || !last->is_string() || last->get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string(kPagingNoCursor));
    }
    const std::string cursor = last->get<std::string>();
    if (cursors.contains(cursor) || cursors.size() >= kMaxPageCursors) return std::unexpected(std::string(kPagingStuck));
    cursors.insert(cursor);
    url = with_page_cursor(url, cursor);
  }
}

}  // namespace provider_commands_detail

CommandResult run_list_providers(const core::CoreState& core, repos::ProviderSecretStore& secrets) {
  auto doc = [&] {
    auto lock = core::core_db_lock(core);
    return repos::load_settings_document(lock.connection(), core.paths.workspace_dir.string(), secrets);
  }();
  if (!doc) return std::unexpected(doc.error().text());
  settings::drop_brantle_providers(doc->providers);
  auto providers = settings::with_velmora_provider(std::move(doc->providers), doc->default_provider_id, core, secrets);
  if (!providers) return std::unexpected(providers.error());
  auto out = settings::write_providers_json(*providers);
  if (!out) return std::unexpected(out.error());
  return types::decorate_provider_icons(std::move(*out));
}

namespace provider_commands_detail {

// The request completed from the stored provider of the same id, when one is named.
std::expected<WorkingProvider, std::string> working_provider_for(const core::CoreState& core,
                                                                 repos::ProviderSecretStore& secrets,
                                                                 const ProviderRequest& request, bool for_test) {
  std::optional<repos::Provider> stored;
  if (const std::string id = request.id.value_or(""); !id.empty()) {
    auto row = load_provider_row(core, secrets, id);
    if (!row) return std::unexpected(row.error());
    stored = std::move(*row);
  }
  return build_working_provider(request, stored, for_test);
}

}  // namespace provider_commands_detail

CommandResult run_test_provider(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                const nlohmann::json& args) {
  using namespace provider_commands_detail;
  const nlohmann::json& fields = args.is_object() && args.contains("input") ? args.at("input") : args;
  const ProviderRequest request = read_provider_request(fields, args);
  const auto started = std::chrono::steady_clock::now();
  const std::string id = request.id.value_or("");
  if (id == repos::kGatewayProviderId) {
    std::optional<std::string> model = request.model;
    if (!model) {
      auto stored = settings::load_velmora_model_setting(core);
      if (!stored) return std::unexpected(stored.error());
      model = *stored;
    }
    auto key = settings::velmora_gateway_key(secrets);
    if (!key) return test_result(std::unexpected(key.error()), started);
    auto outcome = db::run_db_call([&]() -> std::expected<types::ApiStyle, std::string> {
      auto entries = velmora::fetch_velmora_models(*key);
      if (!entries) return std::unexpected(entries.error());
      auto chosen = velmora::choose_velmora_model(*entries, model);
      if (!chosen) return std::unexpected(chosen.error());
      llm::Provider gateway = velmora::velmora_provider_record(*key, *entries, *chosen);
      gateway.api_style = types::ApiStyle::responses;
      const llm::HeaderList headers =
          llm::velmora_gateway_headers(util::trim_unicode(*key), random_uuid_text(), std::nullopt);
      return test_provider_connectivity(gateway, headers);
    });
    return test_result(outcome, started);
  }
  if (util::ascii_lower(id) == kBrantleId) {
    // This service is never reached through a shared gateway; only the account decides the text.
    auto identity = account::current_account_identity(core);
    const bool signed_in = identity && identity->user_id && positive_number(*identity->user_id) && identity->token &&
                           !util::is_blank(*identity->token);
    return test_result(std::unexpected(std::string(signed_in ? kSharedGatewayRefused : kAccountMissing)), started);
  }
  auto working = working_provider_for(core, secrets, request, true);
  if (!working) return std::unexpected(working.error());
  if (working->subscription && working->provider.preset_id) {
    return test_result(std::unexpected(std::string(kSubscriptionDisabled)), started);
  }
  const llm::Provider& provider = working->provider;
  auto outcome = db::run_db_call([&provider] { return test_provider_connectivity(provider, {}); });
  return test_result(outcome, started);
}

namespace provider_commands_detail {

// The gateway's chat models for the held key, enriched from the model profiles.
std::expected<std::vector<velmora::ModelCatalogEntry>, std::string> fetch_gateway_entries(
    const core::CoreState& core, repos::ProviderSecretStore& secrets) {
  auto key = settings::velmora_gateway_key(secrets);
  if (!key) return std::unexpected(key.error());
  auto entries = db::run_db_call([&] { return velmora::fetch_velmora_models(*key); });
  if (!entries) return entries;
  velmora::enrich_from_model_profiles(*entries, device::load_model_profiles(core.paths.data_dir));
  return entries;
}

// The stored provider's models, read from its model list.
std::expected<std::vector<velmora::ModelCatalogEntry>, std::string> provider_entries(
    const core::CoreState& core, repos::ProviderSecretStore& secrets, const nlohmann::json& args, bool catalog_names) {
  const ProviderRequest request = read_provider_request(args, args);
  std::optional<repos::Provider> stored;
  if (const std::string id = request.id.value_or(""); !id.empty()) {
    auto row = load_provider_row(core, secrets, id);
    if (!row) return std::unexpected(row.error());
    stored = std::move(*row);
  }
  auto working = build_working_provider(request, stored, false);
  if (!working) return std::unexpected(working.error());
  if (working->subscription && working->provider.preset_id) return std::unexpected(std::string(kSubscriptionDisabled));
  if (catalog_names && stored) {
    working->provider.id = stored->id;
    if (!util::is_blank(stored->name)) working->provider.name = stored->name;
  }
  const llm::Provider& provider = working->provider;
  return db::run_db_call([&provider] { return fetch_provider_model_list(provider); });
}

CommandResult entries_answer(const std::vector<velmora::ModelCatalogEntry>& entries) {
  auto out = velmora::model_entries_to_json(entries);
  if (!out) return std::unexpected(out.error());
  return nlohmann::json::parse(out->dump());
}

std::optional<std::string> top_level_provider_id(const nlohmann::json& args) {
  auto id = request_text(args, "providerId");
  if (!id) id = request_text(args, "id");
  return id;
}

}  // namespace provider_commands_detail

CommandResult run_fetch_provider_models(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                        const nlohmann::json& args) {
  using namespace provider_commands_detail;
  const bool gateway = top_level_provider_id(args) == repos::kGatewayProviderId;
  auto entries = gateway ? fetch_gateway_entries(core, secrets) : provider_entries(core, secrets, args, false);
  if (!entries) return std::unexpected(entries.error());
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& e : *entries) ids.push_back(e.id);
  return ids;
}

CommandResult run_fetch_provider_model_catalog(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                               const nlohmann::json& args) {
  using namespace provider_commands_detail;
  if (top_level_provider_id(args) == repos::kGatewayProviderId) {
    auto entries = fetch_gateway_entries(core, secrets);
    if (!entries) return std::unexpected(entries.error());
    return entries_answer(*entries);
  }
  auto entries = provider_entries(core, secrets, args, true);
  if (!entries) return std::unexpected(entries.error());
  velmora::enrich_from_model_profiles(*entries, device::load_model_profiles(core.paths.data_dir));
  return entries_answer(*entries);
}

CommandResult run_resolve_provider_models(const core::CoreState& core, const nlohmann::json& args) {
  using namespace provider_commands_detail;
  const nlohmann::json* models = args.is_object() && args.contains("models") ? &args.at("models") : nullptr;
  if (!models || !models->is_array() || models->empty() || models->size() > 256) {
    return std::unexpected(std::string("models must contain 1-256 entries"));
  }
  const std::string provider_id = request_text(args, "providerId").value_or("custom");
  std::vector<velmora::ModelCatalogEntry> entries;
  std::set<std::string> seen;
  for (const auto& element : *models) {
    const auto id = request_text(element, "id");
    if (!id) return std::unexpected(std::string("model id must not be empty"));
    if (!seen.insert(*id).second) continue;
    velmora::ModelCatalogEntry entry;
    entry.id = *id;
    entry.name = request_text(element, "name").value_or(*id);
    entry.provider_id = provider_id;
    entry.provider_name = provider_id;
    entry.input_modalities = {"text"};
    entries.push_back(std::move(entry));
  }
  velmora::enrich_from_model_profiles(entries, device::load_model_profiles(core.paths.data_dir));
  return entries_answer(entries);
}

CommandResult run_list_model_picker(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                    const nlohmann::json& args) {
  using namespace provider_commands_detail;
  const std::string language = velmora::normalize_picker_language(request_text(args, "language"));
  const device::ModelProfiles profiles = device::load_model_profiles(core.paths.data_dir);
  std::vector<velmora::ModelCatalogEntry> gateway_models;
  if (const auto key = secrets.local_credential(repos::kGatewayProviderId); key && !util::is_blank(*key)) {
    auto fetched = velmora::fetch_velmora_models_within_limit(std::string(util::trim_unicode(*key)));
    const auto log = util::logger("tolvane::velmora");
    if (fetched.outcome == velmora::LimitedFetchOutcome::ready) {
      gateway_models = std::move(fetched.models);
      velmora::enrich_from_model_profiles(gateway_models, profiles);
      device::sync_model_profiles(core.paths.data_dir, velmora::catalogue_models_of(gateway_models));
    } else if (fetched.outcome == velmora::LimitedFetchOutcome::failed) {
      log->warn("model catalog unavailable: {}", fetched.error);
    } else {
      log->warn("model catalog timed out");
    }
  }
  const velmora::ModelPicker picker = velmora::assemble_model_picker(profiles, language, gateway_models);
  auto out = velmora::model_picker_to_json(picker);
  if (!out) return std::unexpected(out.error());
  return nlohmann::json::parse(out->dump());
}

}  // namespace hadrel::app::product_dispatch
