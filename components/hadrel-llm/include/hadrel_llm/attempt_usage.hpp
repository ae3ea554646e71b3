// Usage counters: reading them from provider usage objects, merging later
// readings of one stream, the Anthropic accumulator, and the end of a call
// (closing records, stderr lines, ledger events, trace buffer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/llm_types.hpp>

namespace hadrel::llm {

LlmUsage read_usage_counters(const nlohmann::json& usage);
void merge_llm_usage(LlmUsage& running, const LlmUsage& update);

struct AnthropicUsageAccumulator {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_creation;
  bool input_excludes_cache = false;
};
void anthropic_merge_usage(AnthropicUsageAccumulator& accumulator, const nlohmann::json& usage);
// The completion usage of an accumulator (input includes cache when it was excluded).
LlmUsage anthropic_usage_result(const AnthropicUsageAccumulator& accumulator);

// The normalised usage record of one attempt's capture.
nlohmann::json normalized_usage_record(const AttemptUsageCapture& capture, const nlohmann::json& route,
                                       bool official_anthropic_host);

// Ends one model call exactly once: normally through normalize_llm_usage, else
// (the call was abandoned) when it is destroyed unfinished.
class FinishGuard {
 public:
  FinishGuard(std::shared_ptr<AttemptCollector> collector, std::shared_ptr<LlmTraceBuffer> trace) noexcept;
  ~FinishGuard();
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

  std::shared_ptr<AttemptCollector> collector;
  std::shared_ptr<LlmTraceBuffer> trace;
  std::shared_ptr<UsageLedgerSink> ledger;
  bool finished = false;
};

void normalize_llm_usage(FinishGuard& guard, const std::vector<nlohmann::json>& diagnostics);
void drop_finish_guard(FinishGuard& guard);

// Per-thread list that callers may install around their model calls to get
// copies of the closed attempt records (at most 32 kept).
class AttemptCaptureScope {
 public:
  explicit AttemptCaptureScope(std::shared_ptr<std::vector<nlohmann::json>> capture) noexcept;
  ~AttemptCaptureScope();
  AttemptCaptureScope(const AttemptCaptureScope&) = delete;
  AttemptCaptureScope& operator=(const AttemptCaptureScope&) = delete;

 private:
  std::shared_ptr<std::vector<nlohmann::json>> previous_;
};

// The last max_chars characters of the newest trace entry's output.
std::optional<std::string> llm_trace_output_tail(LlmTraceBuffer& trace, std::size_t max_chars);

}  // namespace hadrel::llm
