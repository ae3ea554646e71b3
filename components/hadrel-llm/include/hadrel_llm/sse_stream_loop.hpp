// The read loop of a 2xx streamed answer shared by the Chat Completions and
// Responses clients: chunks under the byte budget, transport diagnostics,
// server-sent-event decoding, and the attempt's time-out, cancel and
// transport errors.
#pragma once

#include <functional>

#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/sse_decoder.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::llm {

// Handles one event; returns true when the stream is complete and nothing more is read.
using SseEventHandler = std::function<UpstreamResult<bool>(const SseEvent&)>;

// Feeds every event to `handle` until it reports completion or the body ends
// (the decoder's last events included). Errors end the reading at once.
UpstreamResult<void> read_sse_events(HttpAttemptResponse& response, const util::CancellationToken& cancel,
                                     const SseEventHandler& handle);

// Text of a provider message made safe for one diagnostic line: the key is
// replaced and control characters are escaped.
std::string one_line_diagnostic_text(std::string_view text, std::string_view api_key);

// The text with every occurrence of the API key replaced.
std::string redact_api_key(std::string_view text, std::string_view api_key);

}  // namespace hadrel::llm
