#include <hadrel_agent_core/context/context_usage.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/request_messages.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_token_memo.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>

namespace hadrel::agent_core {

namespace context_usage_detail {

__extension__ typedef unsigned __int128 Wide;

bool is_mcp_tool(std::string_view name) {
  return name.starts_with("mcp__") || name == "use_tool" || name == "search_tool" || name == "use_mcp_tool" ||
         name == "search_mcp_tool";
}

bool is_delegation_tool(std::string_view name) {
  return name == "delegate_task" || name == "kill_subagent" || name == "delegate_tasks" || name == "await_subagents" ||
         name == "get_subagent_status";
}

repos::ContextCategory category(std::string id, std::string label, std::uint64_t estimate,
                                std::optional<std::string> detail = std::nullopt) {
  repos::ContextCategory out;
  out.label_key = "ctx_usage_category_" + id;
  out.id = std::move(id);
  out.label = std::move(label);
  out.tokens = estimate;
  out.raw_estimated_tokens = estimate;
  out.detail = std::move(detail);
  return out;
}

std::uint64_t sum_estimates(const ContextUsageSnapshot& snapshot) {
  std::uint64_t sum = 0;
  for (const auto& c : snapshot.categories) sum += c.raw_estimated_tokens;
  return sum;
}

std::int64_t saturating_difference(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a >= b) return a - b > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(a - b);
  return b - a > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(b - a);
}

}  // namespace context_usage_detail

std::uint64_t tool_definition_tokens(const llm::LlmToolDef& tool) {
  nlohmann::ordered_json function;
  function["name"] = tool.name;
  function["description"] = tool.description;
  function["parameters"] = nlohmann::ordered_json::parse(tool.parameters.dump());
  nlohmann::ordered_json rendered;
  rendered["type"] = tool.type;
  rendered["function"] = std::move(function);
  return estimate_text_tokens(rendered.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

MessageUsageTokens message_usage_tokens(const llm::LlmMessage& message) {
  MessageUsageTokens out;
  out.content = estimate_text_tokens(message.content.value_or(std::string()));
  for (const auto& part : message.content_parts) {
    if (const auto* text = std::get_if<llm::LlmContentPart::Text>(&part.value)) {
      out.content += estimate_text_tokens(text->text);
    } else {
      out.content += 1024;
    }
  }
  if (message.tool_calls) {
    for (const auto& call : *message.tool_calls) {
      out.calls += estimate_text_tokens(call.arguments) + estimate_text_tokens(call.name) + 10;
    }
  }
  return out;
}

namespace context_usage_detail {

ToolDefinitionMeasure measure_of(const std::vector<llm::LlmToolDef>& tools, const std::vector<std::uint64_t>& tokens) {
  ToolDefinitionMeasure out;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string& name = tools[i].name;
    if (is_mcp_tool(name)) {
      out.mcp_tokens += tokens[i];
      ++out.mcp_count;
    } else if (is_delegation_tool(name)) {
      out.delegation_tokens += tokens[i];
      ++out.delegation_count;
    } else {
      out.builtin_tokens += tokens[i];
      ++out.builtin_count;
    }
  }
  return out;
}

// The ids whose last call is a use_skill call; most requests have none, so
// the other calls are only looked up while some id is held.
std::unordered_set<std::string> skill_call_ids(const std::vector<llm::LlmMessage>& messages) {
  std::unordered_set<std::string> out;
  for (const auto& message : messages) {
    if (!message.tool_calls) continue;
    for (const auto& call : *message.tool_calls) {
      if (call.name == "use_skill") {
        out.insert(call.id);
      } else if (!out.empty()) {
        out.erase(call.id);
      }
    }
  }
  return out;
}

}  // namespace context_usage_detail

ToolDefinitionMeasure measure_tool_definitions(const std::vector<llm::LlmToolDef>& tools) {
  std::vector<std::uint64_t> tokens;
  tokens.reserve(tools.size());
  for (const auto& tool : tools) tokens.push_back(tool_definition_tokens(tool));
  return context_usage_detail::measure_of(tools, tokens);
}

ContextUsageSnapshot build_context_usage(const std::vector<llm::LlmMessage>& messages,
                                         const std::vector<llm::LlmToolDef>& tools, std::uint64_t context_window,
                                         std::uint64_t work_budget, double soft_threshold, double hard_threshold,
                                         RequestTokenMemo* memo) {
  namespace d = context_usage_detail;
  const ToolDefinitionMeasure measure =
      memo ? d::measure_of(tools, memo->tool_definitions(tools)) : measure_tool_definitions(tools);
  std::vector<MessageUsageTokens> shares;
  if (memo) {
    shares = memo->message_usage(messages);
  } else {
    shares.reserve(messages.size());
    for (const auto& message : messages) shares.push_back(message_usage_tokens(message));
  }
  const std::unordered_set<std::string> skill_calls = d::skill_call_ids(messages);
  std::uint64_t system = 0, dynamic = 0, skills = 0, conversation = 0, tool_calls = 0, tool_results = 0, framing = 0;
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const llm::LlmMessage& message = messages[i];
    const std::string_view role = message.role;
    const std::uint64_t content = shares[i].content;
    const std::uint64_t calls = shares[i].calls;
    if (role == "system") {
      system += content + calls + 4;
    } else if (role == "developer") {
      dynamic += content + calls + 4;
    } else if (role == "tool") {
      if (message.tool_call_id && skill_calls.contains(*message.tool_call_id)) {
        skills += content + calls + 4;
      } else {
        tool_results += content;
        tool_calls += calls;
        framing += 4;
        ++counted;
      }
    } else {
      conversation += content;
      tool_calls += calls;
      framing += 4;
      ++counted;
    }
  }

  ContextUsageSnapshot out;
  out.categories.push_back(d::category("system", "系统提示词", system));
  out.categories.push_back(
      d::category("tools", "工具定义", measure.builtin_tokens, std::to_string(measure.builtin_count)));
  auto messages_category = d::category("messages", "对话与工具结果", conversation + tool_calls + tool_results + framing,
                                       std::to_string(counted));
  messages_category.breakdown = {{"conversation", conversation},
                                 {"toolCalls", tool_calls},
                                 {"toolResults", tool_results},
                                 {"messageFraming", framing}};
  out.categories.push_back(std::move(messages_category));
  out.categories.push_back(d::category("mcp", "连接器及 MCP 定义", measure.mcp_tokens, std::to_string(measure.mcp_count)));
  out.categories.push_back(d::category("dynamic", "动态上下文", dynamic));
  if (measure.delegation_count != 0) {
    out.categories.push_back(
        d::category("subagents", "委派工具定义", measure.delegation_tokens, std::to_string(measure.delegation_count)));
  }
  if (skills != 0) out.categories.push_back(d::category("skills", "技能内容与回执", skills));

  out.total_tokens = context_window > 0 ? context_window : kFallbackContextWindow;
  out.window_source = context_window > 0 ? "modelCatalog" : "fallback";
  if (work_budget > 0) {
    out.work_budget_tokens = work_budget;
  } else if (context_window > 0) {
    const d::Wide scaled = static_cast<d::Wide>(context_window) * 45 / 100;
    const std::uint64_t floor = scaled > std::numeric_limits<std::uint64_t>::max()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(scaled);
    out.work_budget_tokens = std::clamp<std::uint64_t>(floor, 32000, 384000);
  } else {
    out.work_budget_tokens = 64000;
  }
  out.raw_estimated_tokens = d::sum_estimates(out);
  out.used_tokens = out.raw_estimated_tokens;
  out.soft_threshold_percent = soft_threshold * 100;
  out.hard_threshold_percent = hard_threshold * 100;
  out.measurement_version = 2;
  out.projection_version = "model-request-v2";
  out.input_source = "estimated";
  out.scope = "request";
  refresh_context_usage_derived(out);
  return out;
}

void calibrate_context_usage(ContextUsageSnapshot& snapshot, std::optional<std::uint64_t> generation,
                             const std::optional<std::string>& fingerprint, std::uint64_t provider_input_tokens) {
  namespace d = context_usage_detail;
  if (snapshot.request_generation != generation || snapshot.request_fingerprint != fingerprint) return;
  const std::uint64_t p = provider_input_tokens;
  snapshot.used_tokens = p;
  snapshot.input_source = "provider";
  snapshot.calibration_residual_tokens = d::saturating_difference(p, snapshot.raw_estimated_tokens);
  if (p == 0 || snapshot.raw_estimated_tokens != 0) {
    const std::uint64_t sum = d::sum_estimates(snapshot);
    std::vector<std::uint64_t> remainders(snapshot.categories.size(), 0);
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < snapshot.categories.size(); ++i) {
      auto& c = snapshot.categories[i];
      if (sum == 0) {
        c.tokens = 0;
        continue;
      }
      const d::Wide product = static_cast<d::Wide>(c.raw_estimated_tokens) * p;
      c.tokens = static_cast<std::uint64_t>(product / sum);
      remainders[i] = static_cast<std::uint64_t>(product % sum);
      given += c.tokens;
    }
    if (sum != 0) {
      std::vector<std::size_t> order(snapshot.categories.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
      std::uint64_t shortfall = p - given;
      for (std::size_t k = 0; shortfall > 0 && !order.empty(); k = (k + 1) % order.size(), --shortfall) {
        ++snapshot.categories[order[k]].tokens;
      }
    }
  } else {
    std::erase_if(snapshot.categories, [](const repos::ContextCategory& c) { return c.id == "other"; });
    for (auto& c : snapshot.categories) c.tokens = 0;
    auto other = d::category("other", "其它/未归因", 0);
    other.tokens = p;
    snapshot.categories.push_back(std::move(other));
  }
  refresh_context_usage_derived(snapshot);
}

void refresh_context_usage_derived(ContextUsageSnapshot& snapshot) {
  const std::uint64_t u = snapshot.used_tokens;
  const std::uint64_t t = snapshot.total_tokens;
  const std::uint64_t k = snapshot.work_budget_tokens;
  snapshot.estimated = snapshot.input_source != "provider" || snapshot.window_source == "fallback";
  snapshot.free_tokens = u > t ? 0 : t - u;
  snapshot.usage_percent = t == 0 ? 0.0 : std::min(static_cast<double>(u) * 100.0 / static_cast<double>(t), 100.0);
  snapshot.work_usage_percent = k == 0 ? 0.0 : std::min(static_cast<double>(u) * 100.0 / static_cast<double>(k), 999.0);
}

std::string visible_history_text(const std::vector<repos::MessageRecord>& messages) {
  std::string out;
  for (const auto& message : messages) {
    if (is_synthetic_history_message(message)) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(message.content);
    if (!message.tool_calls) continue;
    for (const auto& call : *message.tool_calls) {
      out.push_back('\n');
      out.append(call.name);
      out.push_back('\n');
      out.append(call.arguments);
    }
  }
  return out;
}

void report_context_usage(agent_runtime::RunEventSink& sink, std::string run_id, std::string session_id,
                          ContextUsageSnapshot snapshot) {
  sink.emit(agent_runtime::ContextUsageEvent{std::move(run_id), std::move(session_id), std::move(snapshot)});
}

}  // namespace hadrel::agent_core
