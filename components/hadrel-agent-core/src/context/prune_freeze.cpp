#include <hadrel_agent_core/context/prune_freeze.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/tools_policy/output_projection.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace prune_freeze_detail {

constexpr std::uint64_t kProtectedTokens = 32000;
constexpr std::size_t kPreviewThresholdChars = 3072;
constexpr std::size_t kPreviewChars = 2400;
constexpr std::size_t kLateMinAssistantTurns = 8;

constexpr std::array<std::string_view, 17> kExemptTools = {
    "use_skill", "present_plan", "finish",   "set_goal",  "task",      "update_todos",
    "remember",  "ask_user",     "update_plan", "job_output", "job_list", "job_stdin",
    "job_kill",  "job_input",    "job_cancel", "wait_agent", "wait_agents"};

bool is_exempt(std::string_view tool) {
  return std::find(kExemptTools.begin(), kExemptTools.end(), tool) != kExemptTools.end();
}

enum class Mark { none, pointer, late };

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<PruneFreezeIdentity> identity_from(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  PruneFreezeIdentity identity;
  auto source = string_member(value, "sourceSha256");
  auto tool = string_member(value, "toolName");
  auto message = string_member(value, "messageId");
  if (!source || !tool || !message) return std::nullopt;
  identity.source_sha256 = *source;
  identity.tool_name = *tool;
  identity.message_id = *message;
  if (auto it = value.find("archiveSha256"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    identity.archive_sha256 = it->get<std::string>();
  }
  if (auto it = value.find("toolIsError"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    identity.tool_is_error = it->get<bool>();
  }
  if (auto it = value.find("originalBytes"); it != value.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    identity.original_bytes = it->get<std::uint64_t>();
  }
  return identity;
}

}  // namespace prune_freeze_detail

bool is_protected_tool(std::string_view tool) noexcept { return prune_freeze_detail::is_exempt(tool); }

std::string_view projection_mode_name(ProjectionMode mode) noexcept {
  switch (mode) {
    case ProjectionMode::off: return "Off";
    case ProjectionMode::shadow: return "Shadow";
    case ProjectionMode::on: return "On";
  }
  return "Off";
}

bool prune_freeze_enabled() {
  const auto value = util::env_var(kPruneFreezeEnv);
  return env_flag_default_on(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::filesystem::path prune_freeze_ledger_path(const std::filesystem::path& data_root, std::string_view session_id) {
  return data_root / "sessions" / std::string(session_id) / "prune-freeze.json";
}

PruneFreezeLedger read_prune_freeze_ledger(const std::filesystem::path& data_root, std::string_view session_id) {
  namespace d = prune_freeze_detail;
  PruneFreezeLedger ledger;
  ledger.data_root = data_root;
  ledger.session_id = std::string(session_id);
  std::ifstream in(prune_freeze_ledger_path(data_root, session_id), std::ios::binary);
  if (!in) return ledger;
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return ledger;
  auto replacements = doc.find("replacements");
  if (replacements == doc.end() || !replacements->is_object()) return ledger;
  std::map<std::string, std::string> parsed_replacements;
  for (const auto& [key, value] : replacements->items()) {
    if (!value.is_string()) return ledger;
    parsed_replacements.emplace(key, value.get<std::string>());
  }
  std::map<std::string, PruneFreezeIdentity> parsed_identities;
  if (auto identities = doc.find("identities"); identities != doc.end() && !identities->is_null()) {
    if (!identities->is_object()) return ledger;
    for (const auto& [key, value] : identities->items()) {
      auto identity = d::identity_from(value);
      if (!identity) return ledger;
      parsed_identities.emplace(key, std::move(*identity));
    }
  }
  std::uint64_t updated_at = 0;
  if (auto it = doc.find("updatedAt"); it != doc.end()) {
    if (!it->is_number_unsigned()) return ledger;
    updated_at = it->get<std::uint64_t>();
  }
  ledger.replacements = std::move(parsed_replacements);
  ledger.identities = std::move(parsed_identities);
  ledger.updated_at = updated_at;
  return ledger;
}

std::unordered_map<std::string, std::string> tool_call_names(const std::vector<repos::MessageRecord>& messages) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& message : messages) {
    if (message.role != "assistant" || !message.tool_calls) continue;
    for (const auto& call : *message.tool_calls) names[call.id] = call.name;
  }
  return names;
}

bool has_complete_absolute_archive(std::string_view text) {
  auto receipt = parse_output_receipt(text);
  return receipt && receipt->archive_complete && receipt->full_output_ref && !receipt->full_output_ref->empty() &&
         receipt->full_output_ref->starts_with('/');
}

std::string reproject_output(std::string_view old_text, std::string_view new_body) {
  auto receipt = parse_output_receipt(old_text);
  // Without an envelope only a short saved-output footer travels along.
  if (!receipt) return restore_receipt_tail(old_text, new_body);
  const std::string_view envelope = old_text.substr(old_text.find(kReceiptMarker) + kReceiptMarker.size());
  std::string_view body = new_body;
  if (parse_output_receipt(new_body)) body = new_body.substr(0, new_body.find(kReceiptMarker));
  std::string out(body);
  out.append("\n[");
  out.append(receipt_recovery_hint(*receipt));
  out.append("；不要为恢复原文重复执行原工具。]");
  out.append(kReceiptMarker);
  out.append(envelope);
  return out;
}

PruneFreezeProjection project_old_tool_outputs(const std::vector<repos::MessageRecord>& messages,
                                               ProjectionMode pointer_mode, ProjectionMode late_mode) {
  namespace d = prune_freeze_detail;
  PruneFreezeProjection out;
  out.messages = messages;
  if (messages.empty() || pointer_mode == ProjectionMode::off) return out;
  const auto names = tool_call_names(messages);

  std::vector<d::Mark> marks(messages.size(), d::Mark::none);
  std::size_t assistant_turns = 0;
  std::size_t users = 0;
  std::uint64_t budget = d::kProtectedTokens;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& message = messages[i];
    if (message.role == "tool") {
      const bool recent = users < 2;
      if (budget > 0) {
        const std::uint64_t cost = std::max<std::uint64_t>(1, estimate_text_tokens(message.content));
        budget = budget > cost ? budget - cost : 0;
      } else {
        const auto name = message.tool_call_id ? names.find(*message.tool_call_id) : names.end();
        const bool eligible = name != names.end() && !d::is_exempt(name->second) &&
                              message.tool_is_error.has_value() && !*message.tool_is_error;
        if (eligible && !recent) {
          marks[i] = d::Mark::pointer;
        } else if (eligible && late_mode != ProjectionMode::off && assistant_turns >= d::kLateMinAssistantTurns &&
                   has_complete_absolute_archive(message.content)) {
          marks[i] = d::Mark::late;
        }
      }
    } else if (message.role == "user") {
      ++users;
    } else if (message.role == "assistant" && message.tool_calls && !message.tool_calls->empty()) {
      ++assistant_turns;
    }
  }

  for (std::size_t i = 0; i < out.messages.size(); ++i) {
    auto& message = out.messages[i];
    if (marks[i] == d::Mark::none) continue;
    const std::uint64_t before = estimate_text_tokens(message.content);
    if (marks[i] == d::Mark::late) {
      std::string shorter = reproject_output(message.content, kPruneFreezePointerText);
      const std::uint64_t after = estimate_text_tokens(shorter);
      if (after < before) {
        ++out.late_replaced;
        out.late_tokens_saved += before - after;
        if (late_mode == ProjectionMode::on) message.content = std::move(shorter);
      }
      continue;
    }
    if (pointer_mode == ProjectionMode::on && has_complete_absolute_archive(message.content)) {
      std::string pointer = reproject_output(message.content, kPruneFreezePointerText);
      const std::uint64_t after = estimate_text_tokens(pointer);
      if (after < before) {
        ++out.pointer_replaced;
        out.tokens_saved += before - after;
        message.content = std::move(pointer);
      }
    } else if (text_chars::char_count(message.content) > d::kPreviewThresholdChars) {
      std::string preview = preview_head_tail(message.content, d::kPreviewChars);
      const std::uint64_t after = estimate_text_tokens(preview);
      if (after < before) {
        ++out.previewed;
        out.tokens_saved += before - after;
        message.content = std::move(preview);
      }
    }
  }
  return out;
}

}  // namespace hadrel::agent_core
