// The last steps of a run's tool list and the tool exposure record: the
// knowledge and host tools, the capabilities the run cannot use and why,
// `use_skill`, the sub-agent, tool-suite and scheduled-run filters, and one
// record of how many tools the run registered, how many the model sees
// directly, what their schemas weigh and how the MCP budgets applied (a
// "tool_exposure" runtime observation and an info line). The knowledge tools,
// host tools and the build's capability table come through the port below;
// without one, none of them. Nothing here fails loop setup. Pure apart from
// the observation and the log line.
#pragma once

#include <hadrel_lib/agent/setup/mcp_tool_exposure.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_setup {

class RunSkillSet;
class RunSkillPort;
struct KnowledgeBinding;

inline constexpr std::array<std::string_view, 5> kOcrProductParameters = {"ocr.image", "ocr.pdf", "ocr.table",
                                                                          "ocr.formula", "ocr.angle"};
inline constexpr std::array<std::string_view, 5> kSubAgentToolNames = {"delegate_task", "delegate_tasks", "kill_subagent",
                                                                       "await_subagents", "get_subagent_status"};

// The counts and figures of one run's tool exposure, as the observation carries them.
struct ToolExposureRecord {
  std::uint64_t registered_tool_count = 0;
  std::optional<std::uint64_t> direct_tool_count;  // none when deferred
  std::uint64_t reachable_tool_count = 0;
  std::uint64_t registered_schema_bytes = 0;
  std::optional<std::uint64_t> direct_schema_bytes;  // none when deferred
  bool tool_defer = false;
  bool get_location_registered = false;
  std::optional<bool> get_location_direct;  // none when deferred
  bool browser_agent = false;
  bool browser_eval = false;
  bool korrin_ready = false;
  std::uint64_t host_tool_count = 0;
  std::uint64_t qel_host_tool_count = 0;
  std::uint64_t qel_knowledge_tool_count = 0;
  McpExposureFigures mcp;
  std::uint64_t mcp_direct_tool_count = 0;  // names beginning "mcp__" in the final list
  std::uint64_t mcp_meta_tool_count = 0;    // "use_mcp_tool" and "search_mcp_tool" in the final list
};

// "direct_all", "budgeted", "explicit_deferred".
std::string_view mcp_mode_name(McpExposureMode mode);
// "direct_complete", "mcp_budget_overflow", "explicit_deferred".
std::string_view exposure_mode_word(McpExposureMode mode);
// The observation payload, its fields in their fixed order.
nlohmann::ordered_json tool_exposure_payload(const ToolExposureRecord& record);

// "office", "browser", "computer_use", "shell" or "core" for a tool name.
std::string_view tool_suite_of_name(std::string_view name);

// One entry of the build's product capability table.
struct ProductCapability {
  std::string name;
  std::uint8_t availability = 2;  // 0 profile-disabled, 1 market service unavailable, 2 available
};

// The map of unavailable capabilities: the table entries that are not host
// tools, then the OCR parameters until a support byte of 2.
std::map<std::string, std::string> unavailable_capabilities(const std::vector<ProductCapability>& table,
                                                            const std::array<std::uint8_t, 5>& ocr_support,
                                                            const std::vector<std::string>& host_tool_names);

// The knowledge tools, the desktop shell's host tools and the build's capability table.
class RunHostToolsPort {
 public:
  virtual ~RunHostToolsPort() = default;
  // knowledge_workspace_read, _manage, _navigate bound to the binding.
  virtual std::vector<tools_core::ToolHandle> knowledge_tools(const KnowledgeBinding& binding) = 0;
  // The host tools, when the shell declared the host-tools capability.
  virtual std::optional<std::vector<tools_core::ToolHandle>> host_tools() = 0;
  virtual std::vector<ProductCapability> capability_table() = 0;
  virtual std::array<std::uint8_t, 5> ocr_support() = 0;
};

struct ToolExposureInput {
  std::string run_id;
  std::string session_id;
  types::RunSource source = types::RunSource::local;
  bool intl_edition = true;
  const KnowledgeBinding* binding = nullptr;
  RunHostToolsPort* host = nullptr;
  // The skill set and the `use_skill` tool.
  RunSkillPort* skill_port = nullptr;
  std::shared_ptr<RunSkillSet> skills;
  std::string locale;
  std::uint64_t tool_output_budget = 0;
  // Filters.
  bool subagents = true;
  std::vector<std::string> tool_suites;  // empty: the five default suites
  bool scheduled_task_port = false;
  // The figures of the earlier steps.
  bool tool_defer = false;
  bool browser_agent = false;
  bool browser_eval = false;
  bool korrin_ready = false;
  McpExposureFigures mcp;
};

struct ToolExposureResult {
  std::vector<tools_core::ToolHandle> tools;
  std::map<std::string, std::string> unavailable;
  bool automation_tools = false;
  ToolExposureRecord record;
};

// Applies the steps to `tools` (the list after the MCP tools), writes the
// observation and the log line, and returns the final list.
ToolExposureResult finish_tool_exposure(std::vector<tools_core::ToolHandle> tools, const ToolExposureInput& input);

}  // namespace hadrel::app::agent_setup
