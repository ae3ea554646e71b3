#include <hadrel_lib/agent/run/tool_call_classification.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <hadrel_agent_core/tools_policy/argument_repair.hpp>
#include <hadrel_repos/permission_rules.hpp>

namespace hadrel::app::agent_run {
namespace classification_detail {

using nlohmann::ordered_json;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 4> kPlanning = {"task", "update_plan", "update_todos", "present_plan"};
constexpr std::array<std::string_view, 18> kVerifying = {
    "list_dir",          "doc_read",          "read_file",         "grep_files",          "glob_files",
    "memory_get",        "office_text",       "qel_kb_read",       "qel_kb_search",       "memory_search",
    "qel_kb_overview",   "qel_kb_retrieve",   "knowledge_search",  "local_wiki_search",   "memory_rule_query",
    "local_wiki_overview", "local_wiki_get_page", "knowledge_graph_query"};
constexpr std::array<std::string_view, 7> kGenerating = {"write_file",    "apply_edit",        "file_convert",
                                                         "office_patch",  "doc_to_images",     "office_export_pdf",
                                                         "workbook_recalculate"};
constexpr std::array<std::string_view, 6> kEffectful = {"write_file",    "apply_edit",     "delegate_task",
                                                        "schedule_task", "delegate_tasks", "manage_automation"};
constexpr std::array<std::string_view, 4> kBookkeeping = {"think", "remember", "todo_write", "update_todos"};
constexpr std::array<std::string_view, 10> kControl = {"task",        "think",       "finish",       "ask_user",
                                                       "set_goal",    "use_skill",   "update_plan",  "update_todos",
                                                       "present_plan", "delegate_task"};
constexpr std::array<std::string_view, 8> kOrchestration = {"task",     "think",       "finish",       "set_goal",
                                                            "ask_user", "update_plan", "update_todos", "present_plan"};
constexpr std::array<std::string_view, 3> kMedia = {"image", "video", "audio"};

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string oversize_summary(std::size_t bytes) { return fmt::format("参数过长，已省略（{} 字节）", bytes); }

std::optional<ordered_json> parse_object_or_value(std::string_view tool_name, std::string_view text) {
  try {
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
  }
  if (tool_name == "write_file") {
    auto repaired = agent_core::repair_tool_arguments(text);
    if (repaired) return ordered_json::parse(repaired->dump());
  }
  return std::nullopt;
}

void redact_act_ui(ordered_json& args) {
  auto actions = args.find("actions");
  if (actions == args.end() || !actions->is_array()) return;
  for (auto& action : *actions) {
    if (!action.is_object()) continue;
    for (const char* key : {"text", "value"}) {
      auto found = action.find(key);
      if (found == action.end()) continue;
      *found = found->is_string() ? fmt::format("<redacted input: {} chars>", char_count(found->get_ref<const std::string&>()))
                                  : std::string("<redacted input>");
    }
    for (const char* key : {"key", "keys", "shortcut"}) {
      if (auto found = action.find(key); found != action.end()) *found = "<redacted keyboard input>";
    }
  }
}

void shrink_write_file(ordered_json& args) {
  auto content = args.find("content");
  if (content == args.end() || !content->is_string()) return;
  const std::string& text = content->get_ref<const std::string&>();
  const std::size_t bytes = text.size();
  const std::size_t chars = char_count(text);
  *content = fmt::format("<正在生成的文件内容：{} 字符>", chars);
  args["contentBytes"] = bytes;
  args["contentChars"] = chars;
}

}  // namespace classification_detail

std::string_view activity_label(std::string_view tool_name) noexcept {
  using namespace classification_detail;
  if (listed(kPlanning, tool_name)) return "planning";
  if (listed(kVerifying, tool_name)) return "verifying";
  if (listed(kGenerating, tool_name)) return "generating";
  if (tool_name == "finish") return "finalizing";
  if (tool_name == "ask_user") return "waiting_user";
  return "executing";
}

bool is_effectful(std::string_view tool_name) noexcept { return classification_detail::listed(classification_detail::kEffectful, tool_name); }
bool is_bookkeeping(std::string_view tool_name) noexcept { return classification_detail::listed(classification_detail::kBookkeeping, tool_name); }
bool is_media_kind(std::string_view word) noexcept { return classification_detail::listed(classification_detail::kMedia, word); }
bool is_control_tool(std::string_view tool_name) noexcept { return classification_detail::listed(classification_detail::kControl, tool_name); }
bool is_orchestration_tool(std::string_view tool_name) noexcept {
  return classification_detail::listed(classification_detail::kOrchestration, tool_name);
}

tools_core::ToolHandle find_tool(const tools_core::ToolRegistry& registry, std::string_view name) {
  const std::string_view wanted = (name == "doc_to_images" || name == "office_export_pdf") ? "file_convert" : name;
  for (const auto& tool : registry.tools()) {
    if (tool && tool->definition().name == wanted) return tool;
  }
  return nullptr;
}

std::optional<ToolHookOutcome> match_tool_hook(const std::vector<repos::ToolHookRule>& rules, std::string_view phase,
                                               std::string_view tool_name, std::string_view text) {
  auto matches = [&](const repos::ToolHookRule& rule) {
    return rule.enabled && rule.event == phase && repos::permission_pattern_matches(tool_name, rule.tool_pattern) &&
           (!rule.contains || rule.contains->empty() || text.find(*rule.contains) != std::string_view::npos);
  };
  auto outcome = [](const repos::ToolHookRule& rule) {
    ToolHookOutcome out{rule.action, rule.message, std::nullopt};
    if (rule.chat_params) out.parameters = nlohmann::json::parse(rule.chat_params->dump());
    return out;
  };
  for (std::string_view action : {"deny", "approve", "notice", "params"}) {
    for (const auto& rule : rules) {
      if (rule.action == action && matches(rule)) return outcome(rule);
    }
  }
  for (const auto& rule : rules) {
    if (matches(rule)) return outcome(rule);
  }
  return std::nullopt;
}

bool tool_hook_configured(const std::vector<repos::ToolHookRule>& rules, std::string_view phase,
                          std::string_view tool_name) {
  return std::any_of(rules.begin(), rules.end(), [&](const repos::ToolHookRule& rule) {
    return rule.enabled && rule.event == phase && repos::permission_pattern_matches(tool_name, rule.tool_pattern);
  });
}

bool parallel_eligible(const tools_core::ToolRegistry& registry, const std::vector<repos::ToolHookRule>& rules,
                       const llm::LlmToolCall& call) {
  if (call.id.starts_with("txt_")) return false;
  if (is_control_tool(call.name)) return false;
  auto tool = find_tool(registry, call.name);
  if (!tool) return false;
  const auto definition = tool->definition();
  if (!definition.read_only || definition.destructive || !definition.idempotent) return false;
  if (tool_hook_configured(rules, "after", call.name)) return false;
  return !match_tool_hook(rules, "before", call.name, call.arguments);
}

std::string argument_preview(std::string_view tool_name, std::string_view argument_text) {
  using namespace classification_detail;
  auto parsed = parse_object_or_value(tool_name, argument_text);
  if (!parsed) {
    if (argument_text.size() <= kArgumentPreviewLimit) return std::string(argument_text);
    return ordered_json{{"summary", oversize_summary(argument_text.size())}}.dump();
  }
  ordered_json args = std::move(*parsed);
  if (tool_name == "act_ui" && args.is_object()) redact_act_ui(args);
  if (tool_name == "write_file" && args.is_object()) shrink_write_file(args);
  std::string text = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= kArgumentPreviewLimit) return text;
  ordered_json summary = ordered_json::object();
  summary["summary"] = oversize_summary(text.size());
  if (args.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : args.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    summary["keys"] = keys;
    for (const char* key : {"path", "mode", "contentBytes", "contentChars"}) {
      if (auto found = args.find(key); found != args.end()) summary[key] = *found;
    }
  }
  return summary.dump();
}

void add_unique(std::vector<std::string>& list, std::string text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(std::move(text));
}

void add_note(std::vector<std::string>& list, std::string_view text) {
  if (list.size() >= 8) return;
  std::size_t end = 0;
  std::size_t chars = 0;
  while (end < text.size() && chars < 300) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  list.emplace_back(text.substr(0, end));
}

void expect_deliverable(std::vector<DeliverableExpectation>& list, std::size_t kind_index) {
  if (kind_index >= kDeliverableKinds.size()) return;
  const std::string kind(kDeliverableKinds[kind_index]);
  if (std::any_of(list.begin(), list.end(), [&](const DeliverableExpectation& e) { return e.kind == kind; })) return;
  list.push_back(DeliverableExpectation{kind, {}});
}

bool changed_since(const std::map<std::string, std::pair<std::string, std::string>>& seen, const std::string& key,
                   const std::pair<std::string, std::string>& texts) {
  auto found = seen.find(key);
  return found == seen.end() || found->second != texts;
}

PendingMatch match_pending(const PendingBatch& batch, std::string_view owner_token, std::string_view call_id,
                           std::vector<std::string> texts) {
  PendingMatch match;
  if (batch.owner_token != owner_token) return match;
  if (std::find(batch.pending_call_ids.begin(), batch.pending_call_ids.end(), call_id) == batch.pending_call_ids.end()) {
    match.kind = PendingMatch::Kind::not_pending;
    return match;
  }
  match.kind = PendingMatch::Kind::matched;
  match.texts = std::move(texts);
  match.owner_token = std::string(owner_token);
  return match;
}

}  // namespace hadrel::app::agent_run
