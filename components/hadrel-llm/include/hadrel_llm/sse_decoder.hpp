// Server-sent-event reading of a streamed answer under line, frame and total
// byte budgets. One budget and one decoder per streamed answer; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::llm {

inline constexpr const char* kSseMaxLineBytesEnv = "HADREL_LLM_SSE_MAX_LINE_BYTES";
inline constexpr const char* kSseMaxFrameBytesEnv = "HADREL_LLM_SSE_MAX_FRAME_BYTES";
inline constexpr const char* kSseMaxTotalBytesEnv = "HADREL_LLM_SSE_MAX_TOTAL_BYTES";

inline constexpr std::string_view kSseBudgetExceededMessage = "LLM_STREAM_RESOURCE_LIMIT: SSE byte budget exceeded";

struct SseByteBudget {
  std::uint64_t received_total = 0;
  std::uint64_t line_bytes = 0;
  std::uint64_t frame_bytes = 0;
  bool after_content = false;
  std::uint64_t max_line_bytes = 4194304;
  std::uint64_t max_frame_bytes = 8388608;
  std::uint64_t max_total_bytes = 67108864;
};

// What has arrived but is not cut into lines yet.
using SsePendingBytes = std::string;

struct SseDecoder {
  std::vector<std::string> pending_data;
  std::optional<std::string> pending_event;
  std::size_t scanned = 0;
};

struct SseEvent {
  std::optional<std::string> event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// Unsigned decimal from the environment (raw, "+" allowed); 0 or bad gives the
// default; the result is clamped to the maximum.
std::uint64_t env_u64_clamped(const char* name, std::uint64_t default_value, std::uint64_t maximum);

// A fresh budget with its limits read from the environment.
SseByteBudget sse_limits_from_env();

// Applies the budgets to a chunk and appends it to `pending`; on failure neither.
UpstreamResult<void> sse_budget_push(SseByteBudget& budget, SsePendingBytes& pending, std::string_view chunk);

// The events completed by the bytes so far; `at_end` also flushes the last line and event.
std::vector<SseEvent> sse_decode(SsePendingBytes& pending, SseDecoder& decoder, bool at_end);

// True when the response's content type is application/json or "+json".
bool is_json_content_type(const HttpResponseHead& head);

// The error of a successful answer that is a JSON document instead of an event stream.
UpstreamError json_answer_error(HttpAttemptResponse& response, const util::CancellationToken& cancel);

}  // namespace hadrel::llm
