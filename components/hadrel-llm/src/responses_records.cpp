#include <hadrel_llm/responses_records.hpp>

#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_llm/json_text.hpp>

#include <hadrel_util/text.hpp>

#include <functional>

#include <fmt/format.h>

namespace hadrel::llm {

namespace responses_records_detail {

using nlohmann::json;
using DecodeError = std::optional<std::string>;

template <class Record>
struct Field {
  const char* key;
  std::function<DecodeError(const json&, Record&)> decode;
};

DecodeError strict_text(const json& value, std::optional<std::string>& out, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return fmt::format("\"{}\" is not a string", key);
  out = value.get<std::string>();
  return std::nullopt;
}

void lenient_text(const json& value, std::optional<std::string>& out) {
  if (value.is_string()) {
    if (!value.get_ref<const std::string&>().empty()) out = value.get<std::string>();
    return;
  }
  if (!value.is_object()) return;
  for (const char* key : {"text", "content", "delta"}) {
    const auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) out = it->get<std::string>();
    return;
  }
}

void argument_text(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) return;
  out = value.is_string() ? value.get<std::string>() : json_compact_text(value);
}

DecodeError index_value(const json& value, std::optional<std::uint64_t>& out, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    return fmt::format("\"{}\" is not a non-negative integer", key);
  }
  out = value.get<std::uint64_t>();
  return std::nullopt;
}

template <class Record>
std::expected<Record, std::string> decode_record(const json& value, const std::vector<Field<Record>>& fields,
                                                 const char* what) {
  Record record;
  if (value.is_object()) {
    for (const auto& field : fields) {
      const auto it = value.find(field.key);
      if (it == value.end()) continue;
      if (auto error = field.decode(*it, record)) return std::unexpected(std::move(*error));
    }
    return record;
  }
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("{} array has {} elements, more than its {} fields", what, value.size(),
                                         fields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto error = fields[i].decode(value[i], record)) return std::unexpected(std::move(*error));
    }
    return record;
  }
  return std::unexpected(fmt::format("{} is neither an object nor an array", what));
}

template <class Record>
DecodeError nested_record(const json& value, std::optional<Record>& out, const char* key,
                          std::expected<Record, std::string> (*decode)(const json&)) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object() && !value.is_array()) return fmt::format("\"{}\" is neither an object nor an array", key);
  auto record = decode(value);
  if (!record) return std::move(record.error());
  out = std::move(*record);
  return std::nullopt;
}

template <class Record>
DecodeError record_list(const json& value, std::optional<std::vector<Record>>& out, const char* key,
                        std::expected<Record, std::string> (*decode)(const json&)) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return fmt::format("\"{}\" is not an array", key);
  std::vector<Record> list;
  for (const auto& element : value) {
    if (element.is_null()) return fmt::format("\"{}\" holds a null element", key);
    std::optional<Record> decoded;
    if (auto error = nested_record(element, decoded, key, decode)) return error;
    list.push_back(std::move(*decoded));
  }
  out = std::move(list);
  return std::nullopt;
}

std::expected<OutputContentPart, std::string> decode_part(const json& value) {
  static const std::vector<Field<OutputContentPart>> fields{
      {"type", [](const json& v, OutputContentPart& r) { return strict_text(v, r.type, "type"); }},
      {"text", [](const json& v, OutputContentPart& r) -> DecodeError { lenient_text(v, r.text); return std::nullopt; }},
  };
  return decode_record(value, fields, "content part");
}

std::expected<HostedCallAction, std::string> decode_action(const json& value) {
  static const std::vector<Field<HostedCallAction>> fields{
      {"query", [](const json& v, HostedCallAction& r) { return strict_text(v, r.query, "query"); }},
      {"url", [](const json& v, HostedCallAction& r) { return strict_text(v, r.url, "url"); }},
  };
  return decode_record(value, fields, "action");
}

std::expected<OutputItem, std::string> decode_item(const json& value) {
  static const std::vector<Field<OutputItem>> fields{
      {"type", [](const json& v, OutputItem& r) { return strict_text(v, r.type, "type"); }},
      {"call_id", [](const json& v, OutputItem& r) { return strict_text(v, r.call_id, "call_id"); }},
      {"id", [](const json& v, OutputItem& r) { return strict_text(v, r.id, "id"); }},
      {"name", [](const json& v, OutputItem& r) { return strict_text(v, r.name, "name"); }},
      {"status", [](const json& v, OutputItem& r) { return strict_text(v, r.status, "status"); }},
      {"arguments", [](const json& v, OutputItem& r) -> DecodeError { argument_text(v, r.arguments); return std::nullopt; }},
      {"content", [](const json& v, OutputItem& r) { return record_list(v, r.content, "content", &decode_part); }},
      {"summary", [](const json& v, OutputItem& r) { return record_list(v, r.summary, "summary", &decode_part); }},
      {"action", [](const json& v, OutputItem& r) { return nested_record(v, r.action, "action", &decode_action); }},
  };
  return decode_record(value, fields, "output item");
}

std::expected<ResponseObject, std::string> decode_response(const json& value) {
  static const std::vector<Field<ResponseObject>> fields{
      {"usage", [](const json& v, ResponseObject& r) -> DecodeError {
         if (!v.is_null()) r.usage = read_usage_counters(v);
         return std::nullopt;
       }},
      {"stop_reason", [](const json& v, ResponseObject& r) { return strict_text(v, r.stop_reason, "stop_reason"); }},
      {"status", [](const json& v, ResponseObject& r) { return strict_text(v, r.status, "status"); }},
      {"output", [](const json& v, ResponseObject& r) { return record_list(v, r.output, "output", &decode_item); }},
      {"incomplete_details", [](const json& v, ResponseObject& r) -> DecodeError {
         if (!v.is_null()) r.incomplete_details = v;
         return std::nullopt;
       }},
  };
  return decode_record(value, fields, "response");
}

std::expected<ResponsesSsePayload, std::string> decode_payload(const json& value) {
  static const std::vector<Field<ResponsesSsePayload>> fields{
      {"type", [](const json& v, ResponsesSsePayload& r) { return strict_text(v, r.type, "type"); }},
      {"delta", [](const json& v, ResponsesSsePayload& r) -> DecodeError { lenient_text(v, r.delta); return std::nullopt; }},
      {"text", [](const json& v, ResponsesSsePayload& r) -> DecodeError { lenient_text(v, r.text); return std::nullopt; }},
      {"content", [](const json& v, ResponsesSsePayload& r) -> DecodeError { lenient_text(v, r.content); return std::nullopt; }},
      {"arguments", [](const json& v, ResponsesSsePayload& r) -> DecodeError { argument_text(v, r.arguments); return std::nullopt; }},
      {"name", [](const json& v, ResponsesSsePayload& r) { return strict_text(v, r.name, "name"); }},
      {"output_index", [](const json& v, ResponsesSsePayload& r) { return index_value(v, r.output_index, "output_index"); }},
      {"item_id", [](const json& v, ResponsesSsePayload& r) { return strict_text(v, r.item_id, "item_id"); }},
      {"item", [](const json& v, ResponsesSsePayload& r) { return nested_record(v, r.item, "item", &decode_item); }},
      {"response", [](const json& v, ResponsesSsePayload& r) { return nested_record(v, r.response, "response", &decode_response); }},
      {"part", [](const json& v, ResponsesSsePayload& r) { return nested_record(v, r.part, "part", &decode_part); }},
  };
  return decode_record(value, fields, "event payload");
}

std::string concat_texts(const std::optional<std::vector<OutputContentPart>>& parts) {
  std::string out;
  if (!parts) return out;
  for (const auto& part : *parts) {
    if (part.text) out += *part.text;
  }
  return out;
}

}  // namespace responses_records_detail

std::expected<ResponsesSsePayload, std::string> responses_parse_events(const nlohmann::json& value) {
  return responses_records_detail::decode_payload(value);
}

std::optional<std::string> output_item_reasoning_text(const OutputItem& item) {
  const std::string type = item.type.value_or("");
  const std::string lower = util::ascii_lower(type);
  const bool reasoning = lower == "reasoning" || lower == "thinking" || type.find("reasoning") != std::string::npos;
  if (!reasoning) return std::nullopt;
  std::string text = responses_records_detail::concat_texts(item.content) + responses_records_detail::concat_texts(item.summary);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::pair<std::string, std::string>> map_hosted_call(const OutputItem& item) {
  const std::string type = item.type.value_or("");
  if (!type.ends_with("_call") || type == "function_call") return std::nullopt;
  if (item.name && !item.name->empty()) {
    const bool has_arguments = item.arguments && !util::trim_unicode(*item.arguments).empty();
    return std::pair{*item.name, has_arguments ? *item.arguments : std::string("{}")};
  }
  if (!item.action) return std::nullopt;
  const auto one_key = [](const char* key, const std::string& value) {
    return json_compact_text(nlohmann::json{{key, value}});
  };
  if (type == "fetch_call" || type == "web_fetch_call") {
    if (!item.action->url) return std::nullopt;
    return std::pair{std::string(type == "fetch_call" ? "fetch" : "web_fetch"), one_key("url", *item.action->url)};
  }
  if (type == "search_call" || type == "web_search_call" || type == "image_search_call") {
    if (!item.action->query) return std::nullopt;
    return std::pair{std::string(type == "image_search_call" ? "image_search" : "web_search"),
                     one_key("query", *item.action->query)};
  }
  return std::nullopt;
}

}  // namespace hadrel::llm
