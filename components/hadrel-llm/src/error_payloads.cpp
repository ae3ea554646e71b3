#include <hadrel_llm/error_payloads.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/sse_decoder.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::llm {

namespace error_payloads_detail {

// Prefixes of API keys that must never reach diagnostics as identifiers.
constexpr std::string_view kOpenAiSecretKeyPrefix = "sk-";
constexpr std::string_view kGatewayAccessKeyPrefix = "vmak-";

bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// RFC 3339 date-time: YYYY-MM-DD, "T"/"t"/" ", hh:mm:ss, optional fraction, "Z"/"z" or ±hh:mm.
bool is_rfc3339(std::string_view s) {
  if (s.size() < 20) return false;
  if (!digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' || !digits(s.substr(8, 2)))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s.substr(11, 2)) || s[13] != ':' || !digits(s.substr(14, 2)) || s[16] != ':' || !digits(s.substr(17, 2)))
    return false;
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  const int hour = (s[11] - '0') * 10 + (s[12] - '0');
  const int minute = (s[14] - '0') * 10 + (s[15] - '0');
  const int second = (s[17] - '0') * 10 + (s[18] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t begin = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == begin) return false;
  }
  const std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone.substr(1, 2)) || zone[3] != ':' ||
      !digits(zone.substr(4, 2)))
    return false;
  return (zone[1] - '0') * 10 + (zone[2] - '0') <= 23 && (zone[4] - '0') * 10 + (zone[5] - '0') <= 59;
}

}  // namespace error_payloads_detail

bool is_upstream_error_payload(const nlohmann::json& value) {
  if (value.is_object()) {
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) return true;
    const nlohmann::json::json_pointer ptr("/response/error");
    if (value.contains(ptr) && !value.at(ptr).is_null()) return true;
    if (auto it = value.find("type"); it != value.end() && it->is_string()) {
      const auto& type = it->get_ref<const std::string&>();
      return type == "error" || type == "response.failed";
    }
  }
  return false;
}

std::optional<nlohmann::json> find_error_payload(std::string_view body) {
  auto whole = nlohmann::json::parse(body, nullptr, false);
  if (!whole.is_discarded()) return whole;
  SseByteBudget budget = sse_limits_from_env();
  SsePendingBytes pending;
  if (!sse_budget_push(budget, pending, body)) return std::nullopt;
  SseDecoder decoder;
  for (const SseEvent& event : sse_decode(pending, decoder, true)) {
    auto data = nlohmann::json::parse(event.data, nullptr, false);
    if (!data.is_discarded() && is_upstream_error_payload(data)) return data;
  }
  return std::nullopt;
}

void append_attempt_note(std::string_view text) {
  auto collector = current_attempt_collector();
  if (!collector) return;
  auto record = collector->newest();
  if (!record) return;
  std::lock_guard lock(record->mutex);
  record->notes.emplace_back(text);
}

std::optional<std::string> diagnostic_safe_id(std::string_view text) {
  using namespace error_payloads_detail;
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty() || trimmed.size() > 128) return std::nullopt;
  if (trimmed.starts_with(kOpenAiSecretKeyPrefix) || trimmed.starts_with(kGatewayAccessKeyPrefix)) return std::nullopt;
  for (const char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> rfc3339_string_value(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > 35 || !error_payloads_detail::is_rfc3339(text)) return std::nullopt;
  return text;
}

}  // namespace hadrel::llm
