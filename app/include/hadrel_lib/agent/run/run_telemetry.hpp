// The records that describe a model call to the observability side: the
// context budget of a request, the request manifest, the request transcript
// and the recent-dialogue excerpt that reports carry as input, and the report
// of a successful main call with its cache accounting and response status.
// Nothing here writes files or rows. Pure apart from the report hand-over;
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_core/prompt/request_manifest.hpp>
#include <hadrel_lib/agent/run/context_windows.hpp>
#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {
class RequestTokenMemo;
}

namespace hadrel::app::agent_run {

inline constexpr std::size_t kTranscriptMessageChars = 48000;
inline constexpr std::uint64_t kTranscriptTotalWeight = 200000;

// The budget of one request for one candidate, computed before its first attempt.
struct ContextBudget {
  std::uint64_t effective_window = 0;
  std::uint64_t catalog_window = 0;
  std::uint64_t user_window = 0;
  std::uint64_t raw_input_estimate = 0;
  std::uint64_t adjusted_input_estimate = 0;  // raw × max(factor, 1), rounded up
  std::uint64_t reserved_output = 0;          // the extras' output-token limit, else 0
  std::size_t request_message_count = 0;
  bool has_images = false;
};

// With the run's memo only the messages and tools that changed are counted.
ContextBudget compute_context_budget(const ContextWindows& windows, const std::vector<llm::LlmMessage>& messages,
                                     const std::vector<llm::LlmToolDef>& tools,
                                     const std::optional<nlohmann::json>& extras, double input_estimate_factor,
                                     agent_core::RequestTokenMemo* memo = nullptr);

// effectiveWindow, catalogWindow, userWindow, rawInputEstimate,
// adjustedInputEstimate, reservedOutput, actualInput (or null) and
// actualInputOverWindow (null without actual input).
nlohmann::ordered_json context_window_json(const ContextBudget& budget, std::optional<std::uint64_t> actual_input);

// Sets `requestManifest` when there is a manifest (catalogGeneration as a decimal string).
void insert_request_manifest(nlohmann::ordered_json& metadata,
                             const std::optional<agent_core::RequestManifest>& manifest);

struct GenerationInput {
  nlohmann::json messages = nlohmann::json::array();  // [{"role", "content"}, ...]
  bool truncated = false;
};

// The request as a transcript bounded to 48000 characters per message and
// 200000 in all (oldest messages dropped first).
GenerationInput build_generation_input(const std::vector<llm::LlmMessage>& messages);

// At most 8 non-blank messages among the 12 newest, as "[role] text", in
// order, joined by "\n---\n"; none when there is none.
std::optional<std::string> recent_dialogue_excerpt(const std::vector<llm::LlmMessage>& messages);

// One successful main call.
struct MainGenerationReport {
  std::string run_id;
  std::string session_id;
  agent_core::ModelSelection selection;
  llm::LlmCompletion completion;
  std::optional<std::string> error;
  std::optional<std::string> input;  // the recent-dialogue excerpt
  std::optional<std::string> prompt;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::uint64_t latency_ms = 0;
  nlohmann::json timing;
  std::shared_ptr<llm::LlmTraceBuffer> trace;  // for the diagnostic tail of an empty answer
};

// Completes the metadata (cache usage, placement, selection mode, empty
// output, response status) and hands the report over as generation "main".
void report_main_generation(MainGenerationReport report);

// The 64-bit SipHash-1-3 (zero keys) of the text's bytes followed by 0xFF.
std::uint64_t prompt_text_hash(std::string_view text);

}  // namespace hadrel::app::agent_run
