#include <hadrel_llm/event_json.hpp>

#include <cstdint>
#include <optional>

#include <simdjson.h>

namespace hadrel::llm {

namespace event_json_detail {

nlohmann::json to_json(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto field : simdjson::dom::object(element)) {
        // A repeated key keeps its last value, as nlohmann's parser does.
        out[std::string(field.key)] = to_json(field.value);
      }
      return out;
    }
    case simdjson::dom::element_type::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto item : simdjson::dom::array(element)) out.push_back(to_json(item));
      return out;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(element));
    case simdjson::dom::element_type::INT64: {
      // nlohmann keeps every non-negative integer unsigned.
      const std::int64_t value = element.get_int64().value_unsafe();
      if (value >= 0) return static_cast<std::uint64_t>(value);
      return value;
    }
    case simdjson::dom::element_type::UINT64:
      return element.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE:
      return element.get_double().value_unsafe();
    case simdjson::dom::element_type::BOOL:
      return element.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

// "-0" is an integer zero that nlohmann keeps signed; the fast path cannot
// tell it from "0", so texts holding it take the slow path.
bool has_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const std::size_t next = at + 2;
    if (next == text.size()) return true;
    const char c = text[next];
    if (c != '.' && c != 'e' && c != 'E' && (c < '0' || c > '9')) return true;
  }
  return false;
}

std::optional<nlohmann::json> fast_parse(std::string_view text) {
  // One scratch parser per thread: its buffers grow to the largest event and stay.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  if (has_negative_zero(text)) return std::nullopt;
  return to_json(root);
}

}  // namespace event_json_detail

nlohmann::json parse_event_json(std::string_view text) {
  if (auto fast = event_json_detail::fast_parse(text)) return std::move(*fast);
  return nlohmann::json::parse(text);
}

nlohmann::json parse_event_json_or_discarded(std::string_view text) {
  if (auto fast = event_json_detail::fast_parse(text)) return std::move(*fast);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace hadrel::llm
