// The Korrin decision service on the wire: the request (a JSON state and named
// closed questions) and its body, the reply with one answer per question, the
// reply checks, the error of a call and the small rules of the HTTP exchange
// (endpoint path, error-body message, Retry-After, the request size budget).
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::app::agent_korrin {

inline constexpr std::string_view kHostTransportUnavailable = "Korrin host transport unavailable";
inline constexpr std::string_view kNoQuestionsMessage = "korrin 请求没有 questions";
inline constexpr std::string_view kNoIndependentAnswerMessage = "korrin 没有合法的独立建议";
inline constexpr std::string_view kSerialiseFailurePrefix = "请求无法序列化: ";
inline constexpr std::string_view kDecodeFailurePrefix = "响应 JSON 无法解析: ";
inline constexpr std::string_view kEmptyErrorBody = "empty error body";

struct KorrinError {
  std::string message;
  std::optional<std::uint16_t> status;
  bool retryable = false;
  bool operator==(const KorrinError&) const = default;
};

// "Korrin host transport unavailable", no status, not retryable.
KorrinError korrin_transport_unavailable();

struct KorrinChoice {
  std::string id;
  std::string description;
  bool operator==(const KorrinChoice&) const = default;
};

// A closed question: pick one of the choices (or "none").
struct KorrinQuestion {
  std::string name;
  std::string type = "select";
  std::string instructions;
  std::vector<KorrinChoice> choices;
  bool operator==(const KorrinQuestion&) const = default;
};

struct KorrinRequest {
  std::string model;  // blank: the client's configured model
  nlohmann::json state = nlohmann::json::object();
  std::vector<KorrinQuestion> questions;  // in asking order, names unique
};

struct KorrinUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const KorrinUsage&) const = default;
};

struct KorrinAnswer {
  std::string type;
  std::optional<std::string> choice;
  std::optional<double> probability;  // none when the reply held no number
  std::vector<std::pair<std::string, double>> probabilities;  // as the reply listed them
  std::optional<double> confidence;
  std::optional<double> answer_confidence;
  bool operator==(const KorrinAnswer&) const = default;
};

struct KorrinResponse {
  std::map<std::string, KorrinAnswer> answers;
  std::optional<KorrinUsage> usage;
  std::string model;
  bool operator==(const KorrinResponse&) const = default;
};

// A checked reply: the answers that passed, with the reply's usage and model.
using KorrinSelection = KorrinResponse;

// {"model", "state", "questions": {name: {"type", "instructions", "criteria": [{"id", "description"}]}}};
// fails with the serialiser's text when the request holds text that cannot be written.
std::expected<nlohmann::ordered_json, std::string> korrin_request_to_value(const KorrinRequest& request);
// The body as sent (`max_len` added when configured), or the serialisation failure.
std::expected<std::string, std::string> korrin_request_body(const KorrinRequest& request,
                                                            std::optional<std::uint32_t> max_len);

// Decodes a reply body; the error is the decoder's text.
std::expected<KorrinResponse, std::string> korrin_decode_response(std::string_view body);

// Whole-request check: every question needs a usable answer.
std::expected<KorrinSelection, KorrinError> korrin_check_reply(const KorrinRequest& request,
                                                               const KorrinResponse& response);
// Question by question: keeps the usable answers; fails only when none is.
std::expected<KorrinSelection, KorrinError> korrin_check_independent_reply(const KorrinRequest& request,
                                                                           const KorrinResponse& response);

// The parts of an absolute URL; scheme and host lower-case, port the effective one.
struct KorrinUrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  bool has_user = false;
  bool has_password = false;
  bool has_query = false;
  bool has_fragment = false;
};
std::optional<KorrinUrlParts> korrin_url_parts(std::string_view url);

// The base URL followed by "/v1/korrin", or "/korrin" when its path already ends in "/v1".
std::string korrin_endpoint_url(std::string_view base_url);
// The trimmed body, cut to 400 characters plus "…" when over 400 bytes; "empty error body" when empty.
std::string korrin_error_body_message(std::string_view body);
// Whole seconds: an optional "+" and decimal digits that fit 64 bits, after trimming.
std::optional<std::uint64_t> korrin_retry_after_seconds(std::string_view value);
// The request's weight (ASCII bytes 1, other characters 6), its rounded-up third at most 3600.
bool korrin_request_within_budget(const KorrinRequest& request);
// The trimmed text cut to at most n characters.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace hadrel::app::agent_korrin
