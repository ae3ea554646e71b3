// Tool exposure of one model request, as the sampling step calls it: the
// run's tool catalogue is stored for tool search, the turn's situation
// activates deferred tools, and the definitions the request offers are chosen
// by run mode, deferral and situation under the given switches. Thread-safe;
// borrows its input for the call. A run's requests go through
// RequestToolExposureMemo, which keeps what did not change.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_agent_core/context/tool_exposure.hpp>
#include <hadrel_lib/agent/tools/builtin_tool_registry.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_tools {

// A tool's catalogue entry: definition, hints, the product's capability
// mapping (sorted, each once) and the schema's parameter text.
agent_core::ToolCatalogueEntry tool_catalogue_entry(const tools_core::ToolDefinition& definition,
                                                   const tools_core::ExecutionHints& hints);
// One entry per tool, in list order.
std::vector<agent_core::ToolCatalogueEntry> build_tool_catalogue(std::span<const ToolHandle> tools);

struct RequestToolExposureInput {
  std::string run_id;
  std::string session_id;
  std::string run_mode;  // "execute", "plan" or another word
  std::span<const ToolHandle> tools;
  std::span<const repos::MessageRecord> messages;
  // The run has computer use enabled and holds its computer-use handle.
  bool computer_use_active = false;
  // Unfinished background jobs of a session. Empty while this build has no
  // job registry: no session has running jobs then.
  std::function<std::size_t(std::string_view session_id)> count_running_session_jobs;
};

// The definitions offered in the request, in tool-list order.
std::vector<llm::LlmToolDef> expose_request_tools_with(const RequestToolExposureInput& input,
                                                       const agent_core::ExposureSwitches& switches);

}  // namespace hadrel::app::agent_tools
