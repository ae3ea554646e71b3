#include <hadrel_channels/log_redaction.hpp>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/utf8_lossy.hpp>

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace hadrel::channels {
namespace log_redaction_detail {

constexpr std::string_view kRedacted = "[REDACTED]";

// Values nested deeper than this are treated as plain text: walking them
// recursively could exhaust the stack of the logging thread.
constexpr int kMaxJsonDepth = 128;

// Members of the Unicode White_Space class, spliced into the patterns where
// they say "white space": RE2's own \s is ASCII only.
constexpr std::string_view kWhiteSpace =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string with_white_space(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 4) == "{ws}") {
      out.append(kWhiteSpace);
      i += 3;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

struct RedactionPatterns {
  RE2 bearer{with_white_space(R"((?i)(bearer[{ws}]+)[^{ws},;]+)")};
  RE2 url_secret{with_white_space(
      R"((?i)([?&](?:access_token|refresh_token|token|key|secret|code|ticket)=)[^&#{ws}]+)")};
  RE2 assignment{with_white_space(
      R"((?i)((?:secret|token|password|authorization|cookie|credential|sessionWebhook)[{ws}]*[:=][{ws}]*["']?)[^{ws},;"']+)")};
};

void require_compiled(const RE2& re, std::string_view what) {
  if (re.ok()) return;
  hadrel::util::write_stderr_line(what);
  std::abort();
}

const RedactionPatterns& redaction_patterns() {
  static const RedactionPatterns* patterns = [] {
    auto* p = new RedactionPatterns();
    require_compiled(p->bearer, "valid bearer regex");
    require_compiled(p->url_secret, "valid URL secret regex");
    require_compiled(p->assignment, "valid secret regex");
    return p;
  }();
  return *patterns;
}

bool is_secret_key(std::string_view key) {
  std::string normalized;
  normalized.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    normalized.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::array<std::string_view, 9> kSecretWords{
      "secret", "token", "password", "authorization", "cookie",
      "credential", "sessionwebhook", "refreshtoken", "accesstoken"};
  for (auto word : kSecretWords) {
    if (normalized.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<nlohmann::json> parse_json_text(const std::string& text) {
  bool too_deep = false;
  const nlohmann::json::parser_callback_t watch_depth = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                                    nlohmann::json&) {
    if (depth >= kMaxJsonDepth) too_deep = true;
    return true;
  };
  auto value = nlohmann::json::parse(text, watch_depth, /*allow_exceptions=*/false);
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

std::string redact_with_patterns(std::string text) {
  const auto& patterns = redaction_patterns();
  // The order matters: the assignment pass also masks the scheme word that
  // the bearer pass leaves after "Authorization:".
  RE2::GlobalReplace(&text, patterns.bearer, R"(\1[REDACTED])");
  RE2::GlobalReplace(&text, patterns.url_secret, R"(\1[REDACTED])");
  RE2::GlobalReplace(&text, patterns.assignment, R"(\1[REDACTED])");
  return text;
}

}  // namespace log_redaction_detail

std::string redact_channel_log_text(std::string_view text) {
  std::string valid = hadrel::util::utf8_lossy(text);
  if (auto value = log_redaction_detail::parse_json_text(valid)) {
    redact_json_value(*value);
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return log_redaction_detail::redact_with_patterns(std::move(valid));
}

void redact_json_value(nlohmann::json& value, std::optional<std::string_view> key) {
  if (key && log_redaction_detail::is_secret_key(*key)) {
    value = std::string(log_redaction_detail::kRedacted);
    return;
  }
  if (value.is_string()) {
    value = redact_channel_log_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) redact_json_value(element);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) redact_json_value(member, name);
  }
}

}  // namespace hadrel::channels
