// Keeping a run's requests cacheable: the tool table stays the same from one
// request to the next ("sticky") until something that matters changes, the
// system prompt and the tool table of every request are fingerprinted and
// their changes observed, and before a request goes out the desktop shell
// learns how full the context is and which phase the run is in.
// Reads HADREL_TOOLS_STICKY at each use. REQUIRES external synchronization.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/agent/loop/sample_state.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/run_event_payloads.hpp>

namespace hadrel::agent_core {
class RequestTokenMemo;
}

namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_loop {

// Unset: on. Trimmed "0", or "false" or "off" in any ASCII case: off. Anything else: on.
bool tools_sticky_enabled(std::optional<std::string_view> value);

// The definitions the request uses: with the switch on the sticky table (filled
// from these definitions when empty); off, the table is dropped and the new
// definitions are used. A grown set of activated deferred tools drops the table first.
std::vector<llm::LlmToolDef> apply_tool_stickiness(SampleState& sample, std::string_view run_id,
                                                   std::vector<llm::LlmToolDef> definitions, bool sticky);

// Equal definitions whose schemas are also the same to the bit (1 and 1.0
// differ, and so do 0.0 and -0.0): either can stand for the other anywhere.
bool same_tool_definitions(const std::vector<llm::LlmToolDef>& a, const std::vector<llm::LlmToolDef>& b);

// `kept` when it holds the same definitions, a new shared copy otherwise.
SharedToolTable share_tool_table(const SharedToolTable& kept, const std::vector<llm::LlmToolDef>& definitions);

// "n=<count>\n" and one line per definition: name, description fingerprint and
// schema fingerprint separated by tabs, lines joined by "\n"; then fingerprinted.
std::string tools_table_fingerprint(const std::vector<llm::LlmToolDef>& definitions);

// Observes "system_prompt_hash"/"system_prefix_changed" when a previous
// fingerprint differs; stores the new one.
void note_system_prompt_fingerprint(SampleState& sample, const std::string& run_id, const std::string& session_id,
                                    std::string_view system_prompt);

// Observes "tools_table_fingerprint" ("tools_table_initial" or
// "tools_table_changed" with an information line); stores the new one. The
// table last fingerprinted is known again by its pointer.
void note_tools_table_fingerprint(SampleState& sample, const std::string& run_id, const std::string& session_id,
                                  const std::vector<llm::LlmToolDef>& definitions, bool sticky);
void note_tools_table_fingerprint(SampleState& sample, const std::string& run_id, const std::string& session_id,
                                  const SharedToolTable& table, bool sticky);

// `run_phase` "analyzing", or "planning" for a run whose mode word is "plan".
void emit_request_phase(agent_runtime::RunEventSink& sink, const std::string& run_id, std::string_view run_mode);

// The usage measurement of a request (warning 0.85, critical 0.93 of the window).
repos::ContextUsageSnapshot measure_request_usage(const std::vector<llm::LlmMessage>& messages,
                                                  const std::vector<llm::LlmToolDef>& tools,
                                                  std::uint64_t context_window,
                                                  agent_core::RequestTokenMemo* memo = nullptr);

}  // namespace hadrel::app::agent_loop
