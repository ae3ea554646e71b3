// The JSON of one streamed model event. Every byte of an answer passes
// through here, so a fast validating parser builds the value; whatever it
// refuses goes to nlohmann's parser, so what is accepted, the value built and
// the error raised stay exactly nlohmann's.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::llm {

// As nlohmann::json::parse(text): the value, or a thrown nlohmann::json::exception.
nlohmann::json parse_event_json(std::string_view text);

// The value, or a discarded value when the text is not JSON.
nlohmann::json parse_event_json_or_discarded(std::string_view text);

}  // namespace hadrel::llm
