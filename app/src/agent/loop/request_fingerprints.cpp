#include <hadrel_lib/agent/loop/request_fingerprints.hpp>

#include <algorithm>

#include <hadrel_agent_core/context/context_usage.hpp>
#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/siphash.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace request_fingerprints_detail {

void observe(const std::string& run_id, const std::string& session_id, std::string name, std::string event,
             nlohmann::ordered_json payload) {
  // An observation needs both ids as text; without them the group is skipped.
  if (run_id.empty() || session_id.empty()) return;
  agent_core::RuntimeObservation observation;
  observation.first_id = run_id;
  observation.second_id = session_id;
  observation.kind = std::move(name);
  observation.code = std::move(event);
  observation.payload = std::move(payload);
  agent_core::dispatch_runtime_observation(std::move(observation));
}

}  // namespace request_fingerprints_detail

bool same_tool_definitions(const std::vector<llm::LlmToolDef>& a, const std::vector<llm::LlmToolDef>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), tools_core::same_tool_definition);
}

SharedToolTable share_tool_table(const SharedToolTable& kept, const std::vector<llm::LlmToolDef>& definitions) {
  if (kept && same_tool_definitions(*kept, definitions)) return kept;
  return std::make_shared<const std::vector<llm::LlmToolDef>>(definitions);
}

bool tools_sticky_enabled(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string word = util::ascii_lower(util::trim_ascii(*value));
  return !(word == "0" || word == "false" || word == "off");
}

std::vector<llm::LlmToolDef> apply_tool_stickiness(SampleState& sample, std::string_view run_id,
                                                   std::vector<llm::LlmToolDef> definitions, bool sticky) {
  const std::size_t activated = agent_core::activated_tool_names(run_id).size();
  if (activated > sample.activated_tool_count) sample.sticky_tools.reset();
  sample.activated_tool_count = activated;
  if (!sticky) {
    sample.sticky_tools.reset();
    return definitions;
  }
  if (!sample.sticky_tools) {
    sample.sticky_tools = std::make_shared<const std::vector<llm::LlmToolDef>>(definitions);
    return definitions;
  }
  // The fresh list mostly equals the table: comparing costs less than copying the table.
  if (same_tool_definitions(*sample.sticky_tools, definitions)) return definitions;
  return *sample.sticky_tools;
}

std::string tools_table_fingerprint(const std::vector<llm::LlmToolDef>& definitions) {
  std::string text = "n=" + std::to_string(definitions.size()) + "\n";
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    if (i != 0) text += '\n';
    const llm::LlmToolDef& def = definitions[i];
    text += def.name;
    text += '\t';
    text += util::default_hash_str(def.description);
    text += '\t';
    text += util::default_hash_str(def.parameters.dump());
  }
  return util::default_hash_str(text);
}

void note_system_prompt_fingerprint(SampleState& sample, const std::string& run_id, const std::string& session_id,
                                    std::string_view system_prompt) {
  // The same text has the same fingerprint: comparing costs less than hashing.
  if (sample.system_prompt_fingerprint && sample.fingerprinted_prompt == system_prompt) return;
  std::string next = util::default_hash_str(system_prompt);
  if (sample.system_prompt_fingerprint && *sample.system_prompt_fingerprint != next) {
    const PromptShapingFlags& flags = sample.prompt_flags;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["prev"] = *sample.system_prompt_fingerprint;
    payload["next"] = next;
    payload["concise"] = flags.concise;
    payload["officeSticky"] = flags.office_sticky;
    payload["reportVizSticky"] = flags.report_viz_sticky;
    payload["mediaGuidanceSticky"] = flags.media_guidance_sticky;
    payload["planningFull"] = flags.planning_full;
    payload["len"] = system_prompt.size();
    request_fingerprints_detail::observe(run_id, session_id, "system_prompt_hash", "system_prefix_changed",
                                         std::move(payload));
  }
  sample.system_prompt_fingerprint = std::move(next);
  sample.fingerprinted_prompt.assign(system_prompt);
}

void note_tools_table_fingerprint(SampleState& sample, const std::string& run_id, const std::string& session_id,
                                  const std::vector<llm::LlmToolDef>& definitions, bool sticky) {
  note_tools_table_fingerprint(sample, run_id, session_id, share_tool_table(sample.fingerprinted_tools, definitions),
                               sticky);
}

void note_tools_table_fingerprint(SampleState& sample, const std::string& run_id, const std::string& session_id,
                                  const SharedToolTable& table, bool sticky) {
  const std::vector<llm::LlmToolDef>& definitions = *table;
  std::string next;
  if (sample.tools_table_fingerprint && sample.fingerprinted_tools &&
      (sample.fingerprinted_tools == table || same_tool_definitions(*sample.fingerprinted_tools, definitions))) {
    next = *sample.tools_table_fingerprint;
  } else {
    next = tools_table_fingerprint(definitions);
  }
  sample.fingerprinted_tools = table;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  if (!sample.tools_table_fingerprint) {
    payload["fingerprint"] = next;
    payload["count"] = definitions.size();
    payload["sticky"] = sticky;
    request_fingerprints_detail::observe(run_id, session_id, "tools_table_fingerprint", "tools_table_initial",
                                         std::move(payload));
  } else if (*sample.tools_table_fingerprint != next) {
    payload["prev"] = *sample.tools_table_fingerprint;
    payload["next"] = next;
    payload["count"] = definitions.size();
    payload["sticky"] = sticky;
    request_fingerprints_detail::observe(run_id, session_id, "tools_table_fingerprint", "tools_table_changed",
                                         std::move(payload));
    util::logger("tolvane::agent")
        ->info("tools table fingerprint changed run={} prev={} next={} sticky={}", run_id,
               *sample.tools_table_fingerprint, next, sticky);
  }
  sample.tools_table_fingerprint = std::move(next);
}

void emit_request_phase(agent_runtime::RunEventSink& sink, const std::string& run_id, std::string_view run_mode) {
  sink.emit(agent_runtime::RunPhaseEvent{run_id, run_mode == "plan" ? "planning" : "analyzing", std::nullopt,
                                         std::nullopt});
}

repos::ContextUsageSnapshot measure_request_usage(const std::vector<llm::LlmMessage>& messages,
                                                  const std::vector<llm::LlmToolDef>& tools,
                                                  std::uint64_t context_window,
                                                  agent_core::RequestTokenMemo* memo) {
  return agent_core::build_context_usage(messages, tools, context_window, 0, agent_core::kSoftContextThreshold,
                                         agent_core::kHardContextThreshold, memo);
}

}  // namespace hadrel::app::agent_loop
