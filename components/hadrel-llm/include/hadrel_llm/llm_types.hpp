// Provider-neutral request, stream and result types of one model call.
// Plain values: copying copies every field, except that a request's message
// and tool lists are shared read-only between its copies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/provider.hpp>
#include <hadrel_llm/shared_list.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::llm {

class ChatWireMemo;

// One typed part of a message: text, or an image given by URL (http(s) or data URL).
struct LlmContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    bool operator==(const ImageUrl&) const = default;
  };
  std::variant<Text, ImageUrl> value;

  static LlmContentPart text(std::string t) { return {Text{std::move(t)}}; }
  static LlmContentPart image_url(std::string url, std::optional<std::string> detail = std::nullopt) {
    return {ImageUrl{std::move(url), std::move(detail)}};
  }
  bool operator==(const LlmContentPart&) const = default;
};

// A tool call recorded on an assistant message; `arguments` is the raw text the
// model produced (possibly empty or invalid JSON).
struct LlmMessageToolCall {
  std::string id;
  std::string type = "function";
  std::string name;
  std::string arguments;
  std::optional<nlohmann::json> extras;
  bool operator==(const LlmMessageToolCall&) const = default;
};

// Caller-owned data carried unchanged through the client.
struct LlmMessageAnnotation {
  std::string text;
  std::vector<std::uint64_t> numbers;
  std::vector<std::array<std::uint64_t, 3>> entries;
  std::vector<nlohmann::json> values;
  bool operator==(const LlmMessageAnnotation&) const = default;
};

struct LlmMessage {
  std::string role;
  std::optional<std::string> content;
  std::vector<LlmContentPart> content_parts;
  std::optional<std::vector<LlmMessageToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<nlohmann::json> extras;
  std::optional<LlmMessageAnnotation> annotation;
  std::optional<bool> is_error;
  bool operator==(const LlmMessage&) const = default;
};

// A tool call as a completion returns it; `arguments` is a JSON object text or empty.
struct LlmToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<nlohmann::json> extras;
  bool operator==(const LlmToolCall&) const = default;
};

struct LlmToolDef {
  std::string type = "function";
  std::string name;
  std::string description;
  nlohmann::json parameters;
  std::optional<std::string> link_id;
  bool operator==(const LlmToolDef&) const = default;
};

// Upper bound of a whole call's stream waits.
struct CallTimeLimit {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  // seconds * 1000 + nanos / 1'000'000, saturating.
  std::uint64_t millis() const noexcept;
};

// Why a call is made; 0 when unclassified. Read only by the usage trail.
enum class LlmCallPurpose : std::uint8_t {
  none = 0,
  answer = 1,
  quick_answer = 2,
  subagent = 3,
  compaction = 4,
  checkpoint = 5,
  title = 6,
  routing = 7,
  planning = 8,
  verification = 9,
  permission_explanation = 10,
  vision = 11,
  knowledge = 12,
};

// The caller's trace buffer: a ring of call entries it fills itself, and the
// attempt diagnostics of the last call made with it. Safe for concurrent use
// through `mutex`.
struct LlmTraceBuffer {
  struct CallEntry {
    std::optional<std::string> output;
  };
  std::mutex mutex;
  std::deque<CallEntry> calls;
  std::vector<nlohmann::json> attempts;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LlmRequest {
  Provider provider;
  SharedList<LlmMessage> messages;
  SharedList<LlmToolDef> tools;
  HeaderList headers;
  std::optional<CallTimeLimit> call_time_limit;
  std::optional<nlohmann::json> options;
  util::CancellationToken cancel;
  LlmCallPurpose purpose{};
  std::shared_ptr<LlmTraceBuffer> trace;
  std::shared_ptr<ChatWireMemo> wire_memo;  // the run's kept Chat message texts; none when not kept
};

struct LlmUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_creation_tokens;
  bool empty() const noexcept {
    return !input_tokens && !output_tokens && !total_tokens && !cache_read_tokens && !cache_creation_tokens;
  }
  bool operator==(const LlmUsage&) const = default;
};

struct LlmCompletion {
  LlmUsage usage;
  std::string text;
  std::vector<LlmToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<nlohmann::json> extras;
  bool operator==(const LlmCompletion&) const = default;
};

// Stream events, in production order; `Finished` only once, just before success.
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ReasoningDelta {
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};
struct ToolCallStart {
  std::string id;
  std::string name;
  std::uint64_t index = 0;
  bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallArgumentsDelta {
  std::string text;
  std::uint64_t index = 0;
  bool operator==(const ToolCallArgumentsDelta&) const = default;
};
struct Finished {
  std::optional<std::string> finish_reason;
  bool operator==(const Finished&) const = default;
};
using LlmStreamEvent = std::variant<TextDelta, ReasoningDelta, ToolCallStart, ToolCallArgumentsDelta, Finished>;

// The caller's stream-event callback; called on the calling thread, in order.
using LlmEventSink = std::function<void(LlmStreamEvent)>;

// A message with the role and the text as content (present even when empty).
LlmMessage llm_message_new(std::string role, std::string content);

// Readers of the provider options (sampling, output limit).
std::optional<std::uint64_t> options_max_tokens(const nlohmann::json& options);
std::optional<double> options_temperature(const nlohmann::json& options);
std::optional<double> options_top_p(const nlohmann::json& options);

}  // namespace hadrel::llm
