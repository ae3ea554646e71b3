// Context usage: how the model's window is spent by the request about to be
// sent, by category (system prompt, tool definitions, conversation and tool
// results, MCP definitions, dynamic context, delegation tools, skills), how
// full the window and the run's work budget are, corrected afterwards with
// the provider's input-token count and reported as a `context_usage` run
// event. Snapshots are values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/run_event_payloads.hpp>

namespace hadrel::agent_core {

class RequestTokenMemo;
using repos::ContextUsageSnapshot;

inline constexpr std::uint64_t kFallbackContextWindow = 128000;
inline constexpr double kSoftContextThreshold = 0.85;
inline constexpr double kHardContextThreshold = 0.93;

struct ToolDefinitionMeasure {
  std::uint64_t builtin_tokens = 0;
  std::uint64_t mcp_tokens = 0;
  std::uint64_t delegation_tokens = 0;
  std::uint64_t builtin_count = 0;
  std::uint64_t mcp_count = 0;
  std::uint64_t delegation_count = 0;
  bool operator==(const ToolDefinitionMeasure&) const = default;
};

ToolDefinitionMeasure measure_tool_definitions(const std::vector<llm::LlmToolDef>& tools);

// `context_window` 0 when the model's window is unknown; `work_budget` 0 when unset.
// With the run's memo only the messages and tools that changed are counted.
ContextUsageSnapshot build_context_usage(const std::vector<llm::LlmMessage>& messages,
                                         const std::vector<llm::LlmToolDef>& tools, std::uint64_t context_window,
                                         std::uint64_t work_budget, double soft_threshold, double hard_threshold,
                                         RequestTokenMemo* memo = nullptr);

// Applies the provider's count only when generation and fingerprint match.
void calibrate_context_usage(ContextUsageSnapshot& snapshot, std::optional<std::uint64_t> generation,
                             const std::optional<std::string>& fingerprint, std::uint64_t provider_input_tokens);

void refresh_context_usage_derived(ContextUsageSnapshot& snapshot);

// The stored history as plain text (synthetic messages left out), with each
// tool call's name and arguments on their own lines.
std::string visible_history_text(const std::vector<repos::MessageRecord>& messages);

// The snapshot as the run's `context_usage` event, handed to the sink.
void report_context_usage(agent_runtime::RunEventSink& sink, std::string run_id, std::string session_id,
                          ContextUsageSnapshot snapshot);

}  // namespace hadrel::agent_core
