// Lenient records of a Responses event stream: the payload of one event, the
// output items it carries, their content parts, hosted-call actions and the
// terminal response object. Unknown keys are ignored; only a wrong type in a
// strictly typed field makes an event undecodable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::llm {

struct OutputContentPart {
  std::optional<std::string> type;
  std::optional<std::string> text;
};

struct HostedCallAction {
  std::optional<std::string> query;
  std::optional<std::string> url;
};

struct OutputItem {
  std::optional<std::string> type;
  std::optional<std::string> call_id;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> arguments;
  std::optional<std::vector<OutputContentPart>> content;
  std::optional<std::vector<OutputContentPart>> summary;
  std::optional<HostedCallAction> action;
};

struct ResponseObject {
  std::optional<LlmUsage> usage;
  std::optional<std::string> stop_reason;
  std::optional<std::string> status;
  std::optional<std::vector<OutputItem>> output;
  std::optional<nlohmann::json> incomplete_details;
};

struct ResponsesSsePayload {
  std::optional<std::string> type;
  std::optional<std::string> delta;
  std::optional<std::string> text;
  std::optional<std::string> content;
  std::optional<std::string> arguments;
  std::optional<std::string> name;
  std::optional<std::uint64_t> output_index;
  std::optional<std::string> item_id;
  std::optional<OutputItem> item;
  std::optional<ResponseObject> response;
  std::optional<OutputContentPart> part;
};

// Decodes the JSON data of one event; the error names what did not fit.
std::expected<ResponsesSsePayload, std::string> responses_parse_events(const nlohmann::json& value);

// The concatenated content and summary texts of a reasoning item, or none.
std::optional<std::string> output_item_reasoning_text(const OutputItem& item);

// A call the provider ran itself ("..._call" items other than "function_call")
// as a tool name and argument text, or none.
std::optional<std::pair<std::string, std::string>> map_hosted_call(const OutputItem& item);

}  // namespace hadrel::llm
