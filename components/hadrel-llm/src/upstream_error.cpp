#include <hadrel_llm/upstream_error.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

using nlohmann::json;

nlohmann::json& UpstreamError::details_object() {
  if (!details || !details->is_object()) details = json::object();
  return *details;
}

namespace upstream_error_detail {

// The sixteen patterns of the classifier, compiled once on first use. \d and
// \s are widened to Unicode digits and spaces. RE2's \b knows only ASCII
// word characters, so "码404" would hold a boundary; a word boundary is
// spelled out instead: start or end of the text, or a character outside the
// Unicode word class (alphabetic, marks, decimal digits, connector
// punctuation, joiners). Consuming that character changes no answer: the
// classifier only asks whether a pattern matches, and the status scan
// resumes right after the digits.
constexpr std::string_view kWordClass =
    R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169})"
    R"(\x{1F170}-\x{1F189})";

// `inner` between two Unicode word boundaries.
std::string between_boundaries(std::string_view inner) {
  return fmt::format("(?:^|[^{0}]){1}(?:[^{0}]|$)", kWordClass, inner);
}

enum Pattern : std::size_t {
  kNetwork, kOverload, kRateLimit, kClientStatus, kJsonParse, kInvalidParam, kPaymentQuota, kStatus402,
  kStatus404, kContextOverflow, kStatus401or403, kEmptyUpstream, kToolArgsIncomplete, kConnAborted, kAbort,
  kIdleTimeout, kPatternCount
};

const std::array<std::unique_ptr<RE2>, kPatternCount>& patterns() {
  static const auto compiled = [] {
    const std::array<std::string, kPatternCount> texts = {
        R"((?i)ECONNREFUSED|ENOTFOUND|ETIMEDOUT|ECONNRESET|EAI_AGAIN|fetch failed|socket hang up|connection reset|connection refused|connection aborted|connect(?:ion)? error|error sending request|tcp connect|broken pipe|dns|tls handshake|certificate|timed?[\s\p{Z}]*out|timeout|os error 10053|网络|连接失败|无法连接|连接被重置|连接中断)",
        R"((?i)overloaded|service.?unavailable|server.?busy)",
        R"((?i)rate.?limit|too.?many.?requests)",
        fmt::format(R"((?i)<(4\p{{Nd}}{{2}})>|HTTP[\s\p{{Z}}]*(4\p{{Nd}}{{2}})(?:[^{}]|$))", kWordClass),
        R"((?i)Unterminated string|Unexpected token|JSON parse(?:r)? error|json\.decoder|Expecting value)",
        R"((?i)InvalidParameter|do not meet the model restrictions|image length and width|invalid (?:image|file|parameter|request))",
        R"((?i)payment[\s\p{Z}]*required|quota[\s\p{Z}]*(?:exceeded|exhausted)|insufficient[\s\p{Z}]*(?:quota|credit|balance)|额度不足|套餐额度|积分不足|余额不足)",
        between_boundaries("402"),
        between_boundaries("404"),
        R"((?i)prompt is too long|input is too long|exceeds the context window|context[_ ]length[_ ]exceeded|maximum context length|maximum prompt length|reduce the length of the messages|input token count.*exceeds|request entity too large|prompt too long|Range of input length|input length exceeds)",
        between_boundaries("40[13]"),
        R"((?i)无状态码|无状态码与响应体|Responses[\s\p{Z}]*流错误|上游返回空错误|empty[\s\p{Z}]*error|is_rudivar_error|模型暂时用不了|model[\s\p{Z}]+unavailable|该模型.*不可用)",
        R"(名称或 JSON 对象参数不完整|非空工具参数被空的终态快照覆盖|非空工具参数被空的响应终态快照覆盖|Chat 工具参数类型无效或完整参数后又收到增量|Chat 工具调用未完成|Responses 包含未完成的工具调用|工具 JSON 参数不完整|工具参数不是 JSON 对象|工具调用没有 tool_use 终态|tool_use 终态缺少工具调用)",
        R"((?i)connection.{0,20}aborted|os error 10053)",
        "(?i)" + between_boundaries("AbortError") + R"(|ABORT_ERR|已中止|已取消|^[\s\p{Z}]*aborted[\s\p{Z}]*$)",
        R"((?i)stream.?idle|idle.?timeout|header.?timeout|request.?header.?timeout|流式响应空闲|流式空闲|空闲超时|响应头超时|请求响应头超时)",
    };
    std::array<std::unique_ptr<RE2>, kPatternCount> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < kPatternCount; ++i) {
      out[i] = std::make_unique<RE2>(texts[i], options);
      if (!out[i]->ok()) std::abort();  // constant patterns: a programming error
    }
    return out;
  }();
  return compiled;
}

bool matches(Pattern p, std::string_view text) { return RE2::PartialMatch(text, *patterns()[p]); }

constexpr std::string_view kMsgResourceLimit = "模型响应超过安全字节上限，请缩小请求后重试";
constexpr std::string_view kMsgIdle = "模型响应过慢或中断，请稍后再试";
constexpr std::string_view kMsgAborted = "已取消";
constexpr std::string_view kMsgToolArgs = "模型这次的工具调用不完整，请重试；若连续出现，请换一个模型";
constexpr std::string_view kMsgModelUnavailable = "模型暂时用不了，请稍后再试，或切换其他模型";
constexpr std::string_view kMsgContext = "对话内容太长了，请开启新任务后再试";
constexpr std::string_view kMsgNotFound = "当前模型暂时不可用，请换一个模型后再试";
constexpr std::string_view kMsgAuth = "登录已失效，请重新登录后再试";
constexpr std::string_view kMsgQuota = "使用额度已用完，请选择免费模型，或升级套餐、购买额度后再试";
constexpr std::string_view kMsgGatewayQuota = "The Tolvane Velmora request was blocked by an allowance limit.";
constexpr std::string_view kMsgInvalidInput = "这次请求的内容有问题，请调整后重试";
constexpr std::string_view kMsgModelRejected = "当前模型未接受这次请求，请切换模型后重试；若持续出现，请检查模型设置或联系支持";
constexpr std::string_view kMsgRateLimit = "操作太频繁了，请稍后再试";
constexpr std::string_view kMsgOverload = "模型服务暂时有点忙，请稍后再试";
constexpr std::string_view kMsgGatewayBusy = "模型网关当前请求较多，请稍后重试";
constexpr std::string_view kMsgNetwork = "网络好像不太稳定，请检查网络后重试";
constexpr std::string_view kMsgUnknown = "出了点问题，请稍后再试";
constexpr std::string_view kMsgGatewayAuth = "Tolvane Velmora 宿主凭据无效或已过期，请在宿主重新登录或升级客户端后再试";
constexpr std::string_view kMsgProviderAuth = "该供应商的 API Key 无效或已过期，请到模型设置中检查";
constexpr std::string_view kMsgWrongApi = "当前模型不支持所选接口，请在模型设置中选择自动或匹配的接口类型，或切换模型后重试";
constexpr std::string_view kMsgNoToolSupport = "当前模型不支持这次任务所需的工具调用，请切换支持工具调用的模型后重试";
constexpr std::string_view kMsgKeyMissing = "该供应商还没有可用的 API Key，请到模型设置中检查";
constexpr std::string_view kGatewayProviderId = "tolvane-velmora";

LlmError make_error(std::string_view kind, bool retryable, std::uint64_t delay, std::string_view message,
                    std::string_view source) {
  LlmError e;
  e.kind = std::string(kind);
  e.retryable = retryable;
  e.retry_after_ms = delay;
  e.message = std::string(message);
  e.detail = error_detail_text(source, message);
  return e;
}

bool is_4xx(std::optional<std::uint16_t> s) { return s && *s >= 400 && *s <= 499; }
bool is_5xx(std::optional<std::uint16_t> s) { return s && *s >= 500 && *s <= 599; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool is_string_eq(const json* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

bool is_one_of(const json* v, std::initializer_list<std::string_view> words) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  for (auto w : words)
    if (s == w) return true;
  return false;
}

std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A status from a non-negative integer or a decimal string ("+" allowed), in 400..599.
std::optional<std::uint16_t> status_from_value(const json* v) {
  if (!v) return std::nullopt;
  std::optional<std::uint64_t> n = non_negative_integer(v);
  if (!n && v->is_string()) n = util::parse_plus_decimal_u64(v->get_ref<const std::string&>());
  if (n && *n >= 400 && *n <= 599) return static_cast<std::uint16_t>(*n);
  return std::nullopt;
}

std::optional<std::uint16_t> status_from_type(std::string_view type) {
  static constexpr std::pair<std::string_view, std::uint16_t> table[] = {
      {"api_error", 500},          {"server_error", 500},         {"BadRequestError", 400},
      {"permission_error", 403},   {"rate_limit_error", 429},     {"overloaded_error", 503},
      {"authentication_error", 401}, {"invalid_request_error", 400}};
  for (const auto& [k, v] : table)
    if (k == type) return v;
  return std::nullopt;
}

std::optional<std::uint16_t> status_from_code(std::string_view code) {
  static constexpr std::pair<std::string_view, std::uint16_t> table[] = {
      {"server_error", 500},          {"invalid_prompt", 400},          {"rate_limit_error", 429},
      {"insufficient_quota", 402},    {"rate_limit_exceeded", 429},     {"authentication_error", 401},
      {"invalid_request_error", 400}, {"context_length_exceeded", 413}};
  for (const auto& [k, v] : table)
    if (k == code) return v;
  return std::nullopt;
}

// The quota report of a gateway allowance refusal: reset time and the blocked
// windows the client knows how to show.
std::optional<json> gateway_quota_details(const json& inner, const json& body) {
  const json* source = nullptr;
  if (inner.is_object()) {
    if (auto it = inner.find("details"); it != inner.end() && it->is_array() && !it->empty() && (*it)[0].is_object())
      source = &(*it)[0];
  }
  if (!source && body.is_object()) {
    if (auto it = body.find("details"); it != body.end() && it->is_array() && !it->empty() && (*it)[0].is_object())
      source = &(*it)[0];
  }
  if (!source) source = &inner;
  json out = json::object();
  if (const json* r = member(*source, "resetsAt")) {
    if (auto t = rfc3339_string_value(*r)) out["resetsAt"] = *t;
  }
  json windows = json::array();
  if (const json* list = member(*source, "blockedWindows"); list && list->is_array()) {
    for (const auto& w : *list) {
      if (!is_string_eq(member(w, "quota"), "generalTokens")) continue;
      if (!is_one_of(member(w, "window"), {"5h", "week", "month"})) continue;
      json kept = {{"quota", "general"}, {"window", *member(w, "window")}};
      if (const json* r = member(w, "resetsAt")) {
        if (auto t = rfc3339_string_value(*r)) kept["resetsAt"] = *t;
      }
      if (const json* x = member(w, "requestExceedsLimit"); x && x->is_boolean()) kept["requestExceedsLimit"] = *x;
      windows.push_back(std::move(kept));
    }
  }
  if (!windows.empty()) out["blockedWindows"] = std::move(windows);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string client_gateway_url() {
  return fmt::format("{}/velmora/api/v2/tolvane/client/gateway/v1", types::kServiceRoot);
}

std::string trimmed_without_trailing_slash(std::string_view url) {
  std::string_view t = util::trim_unicode(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

bool is_endpoint_code(const json* code) {
  return is_one_of(code, {"unsupported_api", "route_not_found", "unknown_endpoint", "endpoint_not_found",
                          "unsupported_protocol", "unsupported_endpoint"});
}

// "messages" named as an unset field in a param or message text.
bool names_unset_messages(std::string_view text) {
  std::string lower = util::ascii_lower(text);
  std::string_view t = util::trim_unicode(lower);
  while (!t.empty() && (t.front() == ' ' || t.front() == '"' || t.front() == '\'' || t.front() == '`')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '"' || t.back() == '\'' || t.back() == '`')) t.remove_suffix(1);
  if (t == "messages" || t == "messages is not set") return true;
  for (std::string_view form : {"messages is not set", "`messages` is not set", "'messages' is not set",
                                "\"messages\" is not set"}) {
    if (contains(t, form)) return true;
  }
  return false;
}

}  // namespace upstream_error_detail

namespace ued = upstream_error_detail;

std::optional<std::string> error_detail_text(std::string_view source, std::string_view user_message) {
  std::string_view trimmed = util::trim_unicode(source);
  if (trimmed.empty() || trimmed == user_message) return std::nullopt;
  // Count scalar values; cut at the 499th when there are more than 500.
  std::size_t count = 0;
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
      if (count == 499) cut = i;
      ++count;
    }
  }
  if (count <= 500) return std::string(trimmed);
  return fmt::format("{}…", trimmed.substr(0, cut));
}

bool message_names_client_status(std::string_view message) {
  const RE2& re = *ued::patterns()[ued::kClientStatus];
  re2::StringPiece input(message.data(), message.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos <= message.size() &&
         re.Match(input, pos, message.size(), RE2::UNANCHORED, groups, 3)) {
    const re2::StringPiece& g = groups[1].data() ? groups[1] : groups[2];
    std::uint16_t n = 0;
    auto [ptr, ec] = std::from_chars(g.data(), g.data() + g.size(), n);
    if (ec == std::errc() && ptr == g.data() + g.size() && n != 429 && n != 408) return true;
    // Searching on after the digits: the boundary character after them may
    // begin the next match.
    const std::size_t end = static_cast<std::size_t>(g.data() - message.data()) + g.size();
    pos = end > pos ? end : pos + 1;
  }
  return false;
}

LlmError classify_llm_error(std::optional<std::uint16_t> status, std::string_view message) {
  using namespace ued;
  namespace k = llm_error_kind;
  const bool blank = util::is_blank(message);
  if (message.starts_with("LLM_STREAM_RESOURCE_LIMIT:"))
    return make_error(k::resource_limit, false, 0, kMsgResourceLimit, message);
  if (matches(kIdleTimeout, message)) return make_error(k::idle_timeout, true, 1000, kMsgIdle, message);
  if (matches(kAbort, message) && !matches(kConnAborted, message))
    return make_error(k::aborted, false, 0, kMsgAborted, message);
  if (matches(kToolArgsIncomplete, message))
    return make_error(k::tool_arguments_incomplete, true, 1500, kMsgToolArgs, message);
  if (!status) {
    if (blank || matches(kEmptyUpstream, message))
      return make_error(k::model_unavailable, true, 1500, kMsgModelUnavailable, message);
  } else if (matches(kEmptyUpstream, message) && !matches(kStatus401or403, message) && !is_4xx(status)) {
    return make_error(k::model_unavailable, true, 1500, kMsgModelUnavailable, message);
  }
  if (status == 413 || matches(kContextOverflow, message))
    return make_error(k::context_overflow, false, 0, kMsgContext, message);
  if (status == 404 || ((!status || is_4xx(status)) && matches(kStatus404, message)))
    return make_error(k::not_found, false, 0, kMsgNotFound, message);
  if (status == 401 || status == 403) return make_error(k::auth, false, 0, kMsgAuth, message);
  if (matches(kStatus401or403, message)) {
    const std::string lower = util::ascii_lower(message);
    if (contains(message, "鉴权") || contains(message, "未授权") || contains(message, "登录") ||
        contains(lower, "unauthorized") || contains(lower, "forbidden"))
      return make_error(k::auth, false, 0, kMsgAuth, message);
  }
  if (status == 402 || matches(kStatus402, message) || matches(kPaymentQuota, message))
    return make_error(k::quota_exceeded, false, 0, kMsgQuota, message);
  if (matches(kInvalidParam, message) && !matches(kStatus401or403, message) && !is_5xx(status))
    return make_error(k::invalid_input, false, 0, kMsgInvalidInput, message);
  if (!status && matches(kJsonParse, message) && !message_names_client_status(message) &&
      !matches(kStatus401or403, message))
    return make_error(k::unknown, true, 1500, kMsgUnknown, message);
  if (status == 429 || matches(kRateLimit, message)) return make_error(k::rate_limit, true, 3000, kMsgRateLimit, message);
  if (status == 500 || status == 502 || status == 503 || status == 504)
    return make_error(k::overload, true, 2000, kMsgOverload, message);
  if (status == 408) return make_error(k::network, true, 1500, kMsgNetwork, message);
  if (matches(kOverload, message)) return make_error(k::overload, true, 2000, kMsgOverload, message);
  if (matches(kNetwork, message)) return make_error(k::network, true, 1500, kMsgNetwork, message);
  if (blank) return make_error(k::model_unavailable, true, 1500, kMsgModelUnavailable, message);
  const bool client_side = is_4xx(status) || (!is_4xx(status) && message_names_client_status(message));
  return client_side ? make_error(k::unknown, false, 0, kMsgUnknown, message)
                     : make_error(k::unknown, true, 1500, kMsgUnknown, message);
}

UpstreamError parse_upstream_error_body(const json& body, std::optional<std::uint16_t> status,
                                        const std::optional<std::string>& header_request_id) {
  using namespace ued;
  record_reported_ids(body);
  record_reported_usage(body, std::nullopt);

  const json null_value;
  const json* err_ptr = nullptr;
  if (body.is_object() || body.is_array()) {
    const json::json_pointer ptr("/response/error");
    if (body.is_object() && body.contains(ptr)) err_ptr = &body.at(ptr);
  }
  if (!err_ptr && body.is_object()) {
    if (auto it = body.find("error"); it != body.end()) err_ptr = &*it;
  }
  const json& err = err_ptr ? *err_ptr : body;
  const json* inner_ptr = &err;
  if (const json* e = member(err, "error"); e && e->is_object()) inner_ptr = e;
  const json& inner = *inner_ptr;

  std::optional<std::string> type;
  for (const json* holder : {&inner, &err, &body}) {
    if (const json* t = member(*holder, "type")) {
      if (t->is_string()) type = t->get<std::string>();
      break;
    }
  }
  const json* code = member(inner, "code");
  bool rudivar = false;
  for (const json* holder : {&body, &err, &inner}) {
    if (const json* r = member(*holder, "is_rudivar_error"); r && r->is_boolean() && r->get<bool>()) rudivar = true;
  }
  std::optional<json> quota;
  if (code && code->is_string() && is_gateway_quota_code(code->get_ref<const std::string&>()))
    quota = gateway_quota_details(inner, body);

  std::optional<std::uint16_t> final_status = status;
  if (!final_status) {
    const json* candidate = member(inner, "status_code");
    if (!candidate) candidate = member(body, "status_code");
    if (!candidate) candidate = code;
    final_status = status_from_value(candidate);
  }
  if (!final_status && type) final_status = status_from_type(*type);
  if (!final_status && code && code->is_string()) final_status = status_from_code(code->get_ref<const std::string&>());

  std::optional<std::string> message = string_member(inner, "message");
  if (!message && inner.is_string()) message = inner.get<std::string>();
  if (!message) message = string_member(body, "message");
  if (!message) message = string_member(body, "text");
  if (!message || util::is_blank(*message)) message = std::string(kMsgModelUnavailable);

  json scope = nullptr;
  for (const json* holder : {&inner, &err, &body}) {
    const json* s = member(*holder, "failure_scope");
    if (!s) s = member(*holder, "scope");
    if (s) {
      if (is_one_of(s, {"model", "provider", "account"})) scope = *s;
      break;
    }
  }
  std::optional<std::string> body_request_id = string_member(body, "request_id");
  if (!body_request_id) {
    if (!member(body, "request_id")) body_request_id = string_member(inner, "request_id");
  }
  std::optional<std::string> request_id = header_request_id;
  if (!request_id) request_id = string_member(body, "request_id");
  if (!request_id) request_id = string_member(inner, "request_id");

  json details = json::object();
  details["status"] = final_status ? json(*final_status) : json(nullptr);
  details["type"] = type ? json(*type) : json(nullptr);
  details["code"] = code ? *code : json(nullptr);
  details["scope"] = scope;
  const json* param = member(inner, "param");
  details["param"] = param ? *param : json(nullptr);
  details["request_id"] = request_id ? json(*request_id) : json(nullptr);
  details["headerRequestId"] = header_request_id ? json(*header_request_id) : json(nullptr);
  details["bodyRequestId"] = body_request_id ? json(*body_request_id) : json(nullptr);
  if (rudivar) {
    details["is_rudivar_error"] = true;
  } else if (const json* r = member(body, "is_rudivar_error")) {
    details["is_rudivar_error"] = *r;
  } else if (const json* r2 = member(err, "is_rudivar_error")) {
    details["is_rudivar_error"] = *r2;
  } else {
    details["is_rudivar_error"] = nullptr;
  }
  if (quota) details["tolvaneQuota"] = std::move(*quota);
  (void)null_value;
  return UpstreamError{std::move(*message), std::move(details), final_status};
}

std::optional<std::uint16_t> is_gateway_quota_code(std::string_view code) {
  if (code == "TOLVANE_CHAT_LIMIT" || code == "TOLVANE_GENERAL_WEEK_LIMIT" || code == "TOLVANE_GENERAL_WINDOW_LIMIT" ||
      code == "TOLVANE_QUOTA_REQUEST_TOO_LARGE")
    return 429;
  if (code == "TOLVANE_CHAT_FALLBACK_UNAVAILABLE") return 503;
  return std::nullopt;
}

bool is_gateway_provider(const Provider& provider) {
  if (!types::is_intl_edition()) return false;
  if (provider.id != ued::kGatewayProviderId || provider.preset_id) return false;
  if (provider.api_style != types::ApiStyle::responses) return false;
  const std::string base = ued::trimmed_without_trailing_slash(provider.base_url);
  if (base == ued::client_gateway_url()) return true;
  if (auto override_base = types::loopback_env_override(types::kLlmGatewayBaseEnv))
    return base == fmt::format("{}/velmora/api/v2/tolvane/client/gateway/v1", *override_base);
  return false;
}

std::string upstream_error_text(const UpstreamError& error) {
  std::string out = error.message;
  if (error.status) out += fmt::format("; HTTP {}", *error.status);
  if (error.details) {
    json copy = *error.details;
    if (copy.is_object()) {
      copy.erase("httpAttempts");
      copy.erase("tolvaneQuota");
    }
    out += "; upstream=";
    out += copy.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out;
}

bool is_thinking_param_rejected(const UpstreamError& error) {
  using namespace ued;
  if (error.status != 400 && error.status != 422) return false;
  if (!error.details || !error.details->is_object()) return false;
  return is_one_of(member(*error.details, "code"), {"unsupported_value", "unknown_parameter", "unsupported_parameter"}) &&
         is_one_of(member(*error.details, "param"), {"thinking", "reasoning", "thinking.type", "enable_thinking",
                                                     "reasoning.effort", "reasoning_effort"});
}

bool is_request_incompatible(const UpstreamError& error) {
  using namespace ued;
  if (!error.details || !error.details->is_object()) return false;
  const json& d = *error.details;
  if (!is_string_eq(member(d, "phase"), "http")) return false;
  const auto s = error.status;
  if (s == 401 || s == 402 || s == 403 || s == 408 || s == 429) return false;
  if (is_endpoint_code(member(d, "code")) && (s == 400 || s == 404 || s == 405 || s == 422 || s == 501)) return true;
  if (!s) return false;
  if (s == 405 || s == 501) return true;
  if (s == 400 || s == 422) {
    const json* param = member(d, "param");
    const std::string param_text = param && param->is_string() ? param->get<std::string>() : std::string();
    return names_unset_messages(param_text) || names_unset_messages(error.message);
  }
  if (s == 404) {
    const json* code = member(d, "code");
    const json* type = member(d, "type");
    const json* param = member(d, "param");
    // Parsed provider bodies always carry the member, null when the provider gave none.
    return (!code || code->is_null()) && (!param || param->is_null()) && !(type && type->is_string());
  }
  return false;
}

LlmCallError classify_upstream_error(const UpstreamError& error, const Provider& provider) {
  using namespace ued;
  namespace k = llm_error_kind;
  const std::string text = upstream_error_text(error);
  const json* d = error.details && error.details->is_object() ? &*error.details : nullptr;
  const json* code = d ? member(*d, "code") : nullptr;
  std::optional<LlmError> decided;

  // Gateway allowance rules.
  if (d && is_gateway_provider(provider) && !(member(*d, "is_rudivar_error") && member(*d, "is_rudivar_error")->is_boolean() &&
                                               member(*d, "is_rudivar_error")->get<bool>()) &&
      !is_one_of(member(*d, "type"), {"permission_error", "authentication_error"})) {
    bool blocked = false;
    if (code && code->is_string()) {
      const auto& c = code->get_ref<const std::string&>();
      if (auto paired = is_gateway_quota_code(c); paired && (!error.status || error.status == paired)) blocked = true;
      if (c == "INSUFFICIENT_TOKENS" && error.status == 402 && is_string_eq(member(*d, "phase"), "http")) blocked = true;
    }
    if (blocked) {
      LlmError e = make_error(k::quota_exceeded, false, 0, kMsgGatewayQuota, text);
      e.quota_block = make_gateway_quota_block(code->get<std::string>(), *d, error.status);
      decided = std::move(e);
    }
  }
  if (!decided && d && is_string_eq(code, "tool_arguments_incomplete"))
    decided = make_error(k::tool_arguments_incomplete, true, 1500, kMsgToolArgs, error.message);
  if (!decided && d) {
    if (error.status == 400) {
      auto preset = resolve_provider_preset(provider);
      if (preset && types::canonical_provider_id(preset->id) == "zhipu" &&
          (is_string_eq(code, "1214") || non_negative_integer(code) == 1214u))
        decided = make_error(k::invalid_input, false, 0, kMsgModelRejected, error.message);
    }
    if (!decided && (!error.status || error.status == 400 || error.status == 429 || is_5xx(error.status))) {
      if (is_string_eq(code, "overloaded") && error.status == 400)
        decided = make_error(k::rate_limit, true, 2000, kMsgOverload, text);
      else if (is_string_eq(code, "GATEWAY_CONCURRENCY_LIMIT"))
        decided = make_error(k::rate_limit, true, 3000, kMsgGatewayBusy, text);
    }
  }
  LlmError base = decided ? std::move(*decided) : classify_llm_error(error.status, error.message);

  // Rewrites.
  if (base.kind == k::auth && !is_brantle_provider_id(provider)) {
    base.kind = std::string(k::provider_auth);
    base.retryable = false;
    base.retry_after_ms = 0;
    base.message = std::string(provider.id == kGatewayProviderId ? kMsgGatewayAuth : kMsgProviderAuth);
    base.detail = error_detail_text(error.message, base.message);
  }
  const auto s = error.status;
  if ((base.kind == k::invalid_input || base.kind == k::not_found || base.kind == k::unknown) &&
      (s == 400 || s == 404 || s == 405 || s == 422 || s == 501)) {
    std::optional<std::string_view> message;
    if (d && is_endpoint_code(code)) {
      message = kMsgWrongApi;
    } else if ((s == 400 || s == 422) && d &&
               is_one_of(code, {"unsupported_value", "unsupported_feature", "unsupported_parameter"}) &&
               is_one_of(member(*d, "param"), {"tools", "functions", "tool_choice", "function_call"})) {
      message = kMsgNoToolSupport;
    } else if (base.kind == k::unknown) {
      message = kMsgModelRejected;
    }
    if (message) {
      base.kind = std::string(k::request_incompatible);
      base.retryable = false;
      base.retry_after_ms = 0;
      base.message = std::string(*message);
      base.detail = error_detail_text(error.message, base.message);
    }
  }
  if (base.retryable && d) {
    if (auto after = non_negative_integer(member(*d, "retryAfterMs")))
      base.retry_after_ms = std::max<std::uint64_t>(base.retry_after_ms, std::min<std::uint64_t>(*after, 15000));
  }
  if (error.details) {
    base.detail = error_detail_text(text, base.message);
    const std::string_view trimmed = util::trim_unicode(text);
    if (!base.detail && !trimmed.empty() && trimmed != base.message) {
      base.detail = error.status ? error_detail_text(fmt::format("HTTP {}: {}", *error.status, trimmed), base.message)
                                 : error_detail_text(trimmed, base.message);
    }
  }

  LlmCallError out;
  out.kind = std::move(base.kind);
  out.message = std::move(base.message);
  out.detail = std::move(base.detail);
  out.retry_after_ms = base.retry_after_ms;
  out.quota_block = std::move(base.quota_block);
  out.retryable = base.retryable;
  out.thinking_rejected = is_thinking_param_rejected(error);
  if (d) {
    const json* scope = member(*d, "failure_scope");
    if (!scope) scope = member(*d, "scope");
    if (is_string_eq(scope, "model")) out.failure_scope = FailureScope::model;
    else if (is_string_eq(scope, "provider")) out.failure_scope = FailureScope::provider;
    else if (is_string_eq(scope, "account")) out.failure_scope = FailureScope::account;
    else {
      const json* word = code && code->is_string() ? code : member(*d, "type");
      if (is_string_eq(word, "model_blocked")) out.failure_scope = FailureScope::model;
      else if (is_one_of(word, {"virtual_key_blocked", "virtual_key_not_found"})) out.failure_scope = FailureScope::account;
    }
    if (const json* attempts = member(*d, "httpAttempts"); attempts && attempts->is_array())
      out.http_attempts.assign(attempts->begin(), attempts->end());
  }
  return out;
}

std::optional<LlmError> provider_key_missing_error(const Provider& provider) {
  if (is_brantle_provider_id(provider)) return std::nullopt;
  if (types::is_subscription_oauth_key(provider.api_key, provider.preset_id)) return std::nullopt;
  if (provider.preset_id && (*provider.preset_id == "ollama" || *provider.preset_id == "lmstudio")) return std::nullopt;
  if (!is_secret_placeholder(provider.api_key)) return std::nullopt;
  LlmError e;
  e.kind = std::string(llm_error_kind::provider_key_missing);
  e.message = std::string(ued::kMsgKeyMissing);
  e.detail = "api_key_missing";
  return e;
}

std::string_view llm_error_code_for_kind(std::string_view kind) noexcept {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"auth", "AUTH_EXPIRED"},
      {"provider_auth", "PROVIDER_AUTH"},
      {"provider_key_missing", "PROVIDER_KEY_MISSING"},
      {"network", "NETWORK"},
      {"idle_timeout", "IDLE_TIMEOUT"},
      {"aborted", "CANCELLED"},
      {"cancelled", "CANCELLED"},
      {"overload", "PROVIDER_HTTP_5XX"},
      {"rate_limit", "PROVIDER_HTTP_4XX"},
      {"not_found", "PROVIDER_HTTP_4XX"},
      {"invalid_input", "PROVIDER_HTTP_4XX"},
      {"context_overflow", "PROVIDER_HTTP_4XX"},
      {"request_incompatible", "PROVIDER_HTTP_4XX"},
      {"quota_exceeded", "QUOTA_EXCEEDED"},
      {"resource_limit", "LLM_STREAM_RESOURCE_LIMIT"},
      {"tool_arguments_incomplete", "TOOL_CALL_INCOMPLETE"},
      {"model_unavailable", "MODEL_UNAVAILABLE"},
      {"unknown", "MODEL_UNAVAILABLE"},
      {"loop_repeat", "LOOP_REPEAT"},
      {"policy_changed", "POLICY_CHANGED"},
      {"knowledge_storage", "KNOWLEDGE_STORAGE_ERROR"},
  };
  for (const auto& [k, v] : table)
    if (k == kind) return v;
  return "INTERNAL";
}

}  // namespace hadrel::llm
