#include <hadrel_lib/agent/korrin/korrin_wire.hpp>

#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

#include <cmath>
#include <memory>

#include <curl/curl.h>

namespace hadrel::app::agent_korrin {
namespace korrin_wire_detail {

using json = nlohmann::json;

struct KorrinCurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
struct KorrinCurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

std::optional<std::string> korrin_url_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, KorrinCurlTextDeleter> owned(raw);
  return std::string(raw);
}

std::optional<double> number_of(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<std::uint64_t> count_of(const json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

KorrinAnswer answer_of(const json& value) {
  KorrinAnswer answer;
  if (auto t = value.find("type"); t != value.end() && t->is_string()) answer.type = t->get<std::string>();
  if (auto c = value.find("choice"); c != value.end() && c->is_string()) answer.choice = c->get<std::string>();
  if (auto p = value.find("probability"); p != value.end()) answer.probability = number_of(*p);
  if (auto m = value.find("probabilities"); m != value.end() && m->is_object()) {
    for (const auto& [name, p] : m->items()) {
      if (auto n = number_of(p)) answer.probabilities.emplace_back(name, *n);
    }
  }
  if (auto c = value.find("confidence"); c != value.end()) answer.confidence = number_of(*c);
  if (auto c = value.find("answer_confidence"); c != value.end()) answer.answer_confidence = number_of(*c);
  return answer;
}

// An answer the selection can judge: it names a choice.
bool usable(const KorrinAnswer& answer) { return answer.choice && !util::is_blank(*answer.choice); }

}  // namespace korrin_wire_detail

using namespace korrin_wire_detail;

KorrinError korrin_transport_unavailable() { return KorrinError{std::string(kHostTransportUnavailable), std::nullopt, false}; }

std::expected<nlohmann::ordered_json, std::string> korrin_request_to_value(const KorrinRequest& request) {
  // Writing in strict mode finds text that is not UTF-8 before anything is sent.
  try {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = request.model;
    body["state"] = nlohmann::ordered_json::parse(request.state.dump());
    nlohmann::ordered_json questions = nlohmann::ordered_json::object();
    for (const auto& q : request.questions) {
      nlohmann::ordered_json criteria = nlohmann::ordered_json::array();
      for (const auto& c : q.choices) criteria.push_back({{"id", c.id}, {"description", c.description}});
      questions[q.name] = {{"type", q.type}, {"instructions", q.instructions}, {"criteria", std::move(criteria)}};
    }
    body["questions"] = std::move(questions);
    (void)body.dump();
    return body;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> korrin_request_body(const KorrinRequest& request,
                                                            std::optional<std::uint32_t> max_len) {
  auto value = korrin_request_to_value(request);
  if (!value) return std::unexpected(std::move(value.error()));
  if (max_len && value->is_object()) (*value)["max_len"] = *max_len;
  return value->dump();
}

std::expected<KorrinResponse, std::string> korrin_decode_response(std::string_view body) {
  json value;
  try {
    value = json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  KorrinResponse out;
  if (auto answers = value.find("answers"); answers != value.end()) {
    if (!answers->is_object()) return std::unexpected(std::string("answers: expected an object"));
    for (const auto& [name, answer] : answers->items()) {
      if (answer.is_object()) out.answers.emplace(name, answer_of(answer));
    }
  }
  if (auto usage = value.find("usage"); usage != value.end() && usage->is_object()) {
    out.usage = KorrinUsage{count_of(*usage, "input_tokens").value_or(0), count_of(*usage, "output_tokens").value_or(0)};
  }
  if (auto model = value.find("model"); model != value.end() && model->is_string()) out.model = model->get<std::string>();
  return out;
}

std::expected<KorrinSelection, KorrinError> korrin_check_reply(const KorrinRequest& request,
                                                               const KorrinResponse& response) {
  if (request.questions.empty()) return std::unexpected(KorrinError{std::string(kNoQuestionsMessage), 200, false});
  KorrinSelection out{{}, response.usage, response.model};
  for (const auto& q : request.questions) {
    auto found = response.answers.find(q.name);
    if (found == response.answers.end() || !usable(found->second)) {
      return std::unexpected(KorrinError{"korrin 缺少问题的合法回答: " + q.name, 200, false});
    }
    out.answers.emplace(q.name, found->second);
  }
  return out;
}

std::expected<KorrinSelection, KorrinError> korrin_check_independent_reply(const KorrinRequest& request,
                                                                           const KorrinResponse& response) {
  if (request.questions.empty()) return std::unexpected(KorrinError{std::string(kNoQuestionsMessage), 200, false});
  KorrinSelection out{{}, response.usage, response.model};
  for (const auto& q : request.questions) {
    auto found = response.answers.find(q.name);
    if (found != response.answers.end() && usable(found->second)) out.answers.emplace(q.name, found->second);
  }
  if (out.answers.empty()) return std::unexpected(KorrinError{std::string(kNoIndependentAnswerMessage), 200, false});
  return out;
}

std::optional<KorrinUrlParts> korrin_url_parts(std::string_view url) {
  const std::string copy(util::trim_unicode(url));
  if (copy.empty() || copy.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, KorrinCurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  KorrinUrlParts parts;
  auto scheme = korrin_url_part(handle.get(), CURLUPART_SCHEME);
  auto host = korrin_url_part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = util::ascii_lower(*scheme);
  parts.host = util::ascii_lower(*host);
  parts.port = korrin_url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  parts.path = korrin_url_part(handle.get(), CURLUPART_PATH).value_or("/");
  parts.has_user = korrin_url_part(handle.get(), CURLUPART_USER).has_value();
  parts.has_password = korrin_url_part(handle.get(), CURLUPART_PASSWORD).has_value();
  parts.has_query = korrin_url_part(handle.get(), CURLUPART_QUERY).has_value();
  parts.has_fragment = korrin_url_part(handle.get(), CURLUPART_FRAGMENT).has_value();
  return parts;
}

std::string korrin_endpoint_url(std::string_view base_url) {
  bool ends_in_v1 = false;
  if (auto parts = korrin_url_parts(base_url)) {
    std::string path = util::ascii_lower(parts->path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    ends_in_v1 = path.size() >= 3 && path.ends_with("/v1");
  }
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + (ends_in_v1 ? "/korrin" : "/v1/korrin");
}

std::string korrin_error_body_message(std::string_view body) {
  const std::string_view trimmed = util::trim_unicode(body);
  if (trimmed.empty()) return std::string(kEmptyErrorBody);
  if (trimmed.size() <= 400) return std::string(trimmed);
  return std::string(trimmed.substr(0, util::char_offset(trimmed, 400))) + "…";
}

std::optional<std::uint64_t> korrin_retry_after_seconds(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  return util::parse_plus_decimal_u64(util::trim_ascii(value));
}

bool korrin_request_within_budget(const KorrinRequest& request) {
  auto value = korrin_request_to_value(request);
  const std::string text =
      value ? value->dump() : request.state.dump(-1, ' ', false, json::error_handler_t::replace);
  std::uint64_t weight = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      weight += 1;
      ++i;
      continue;
    }
    weight += 6;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return (weight + 2) / 3 <= 3600;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string_view trimmed = util::trim_unicode(text);
  return std::string(trimmed.substr(0, util::char_offset(trimmed, n)));
}

}  // namespace hadrel::app::agent_korrin
