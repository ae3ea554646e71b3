// Reports of model calls ("generations") handed to the process-wide
// generation sink, which observability installs at start-up. Until a sink is
// installed a report is dropped: reporting is fire-and-forget and never
// changes what a run does. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {

struct LlmGenerationRecord {
  std::string name;  // "main", "main_retry", "loop_arbiter", ...
  std::optional<std::string> label;
  std::string run_id;
  std::string session_id;
  std::string provider_id;
  std::string model_id;
  std::optional<llm::LlmUsage> usage;
  std::vector<std::pair<std::string, std::string>> tool_calls;  // (name, arguments)
  nlohmann::json input;                                          // messages or text
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<std::string> prompt;
  std::optional<std::uint64_t> prompt_hash;
  std::optional<std::string> status;
  std::uint64_t latency_ms = 0;
  nlohmann::json timing;  // the caller's timing values, if any
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

// The receiver of reports; `record` must not block.
class LlmGenerationSink {
 public:
  virtual ~LlmGenerationSink() = default;
  virtual void record(LlmGenerationRecord record) = 0;
};

// Replaces the process-wide sink; none removes it.
void install_llm_generation_sink(std::shared_ptr<LlmGenerationSink> sink);

// Hands the report to the installed sink, if any.
void record_llm_generation(LlmGenerationRecord record);

// Whether a sink is installed: a caller may skip building a report nobody receives.
bool llm_generation_sink_installed();

}  // namespace hadrel::agent_core
