#include <hadrel_agent_core/context/request_messages.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/history_messages.hpp>
#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_agent_core/context/prune_freeze.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/context/user_message.hpp>
#include <hadrel_agent_core/tools_policy/output_projection.hpp>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace request_messages_detail {

constexpr std::size_t kMinRecent = 8;
constexpr std::uint64_t kImageByteBudget = 8'388'608;
constexpr std::uint64_t kPerImageMax = 8'388'608;
constexpr std::uint64_t kImageTotalWithLimits = 32;
constexpr std::uint64_t kNewestCapWithLimits = 32;
constexpr std::uint64_t kPerMessageCap = 4;
constexpr std::size_t kCompressArgumentsOver = 300;
constexpr std::size_t kOldPreviewChars = 800;
constexpr std::size_t kSavedOutputSlack = 4096;
constexpr std::size_t kMaxHeldMessages = 16;
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kSystemEventHeader = "【系统事件 · 非用户指令 · 仅供参考】";

struct HistoryToolResult {
  std::optional<std::string> fingerprint;
  std::size_t index = 0;
  std::size_t chars = 0;
  bool failed = false;
  bool settled = false;
};

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void adjust_total(std::uint64_t& total, std::uint64_t before, std::uint64_t after) {
  total = after >= before ? total + (after - before) : sat_sub(total, before - after);
}

bool has_calls(const repos::MessageRecord& message) { return message.tool_calls && !message.tool_calls->empty(); }

bool is_read_tool(std::string_view name) {
  return name == "read_file" || name == "doc_read" || name == "pdf_read" || name == "office_text" ||
         name == "local_wiki_get_page";
}

std::optional<std::string> read_path_of(const repos::ToolCall& call) {
  if (!is_read_tool(call.name)) return std::nullopt;
  const nlohmann::json args = nlohmann::json::parse(call.arguments, nullptr, false);
  if (!args.is_object()) return std::nullopt;
  for (const char* key : {"path", "file", "file_path"}) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (!it->is_string()) return std::nullopt;
    const std::string_view trimmed = util::trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    std::string path(trimmed);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  return std::nullopt;
}

bool is_full_skill_load(const llm::LlmMessageToolCall& call) {
  if (call.name != "use_skill") return false;
  const nlohmann::json args = nlohmann::json::parse(call.arguments, nullptr, false);
  if (!args.is_object()) return false;
  auto name = args.find("name");
  if (name == args.end() || !name->is_string() || util::is_blank(name->get_ref<const std::string&>())) return false;
  auto resource = args.find("resource");
  if (resource != args.end() && resource->is_string()) return false;
  return !args.contains("catalogPage");
}

bool is_placeholder(std::string_view content) {
  return content == kFailedPlaceholder || content == kSamePathPlaceholder || content == kOldResultPlaceholder;
}

bool is_held_message(const llm::LlmMessage& message) {
  if (message.role == "system") return true;
  if (message.role != "user" || !message.content) return false;
  const std::string_view text = text_chars::trim_leading_white_space(*message.content);
  return starts_with_internal_context_block(text, kSystemEventSource) || text.starts_with(kSystemEventHeader);
}

std::vector<llm::LlmMessage> pair_tool_calls(std::vector<llm::LlmMessage> list) {
  std::vector<llm::LlmMessage> out;
  out.reserve(list.size());
  std::size_t i = 0;
  while (i < list.size()) {
    llm::LlmMessage& message = list[i];
    if (message.role == "tool") {
      ++i;  // an orphan: its call is not in the assistant message just before it
      continue;
    }
    if (message.role != "assistant" || !message.tool_calls || message.tool_calls->empty()) {
      out.push_back(std::move(message));
      ++i;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& call : *message.tool_calls) ids.push_back(call.id);
    out.push_back(std::move(message));
    std::map<std::string, std::size_t> kept;  // call id -> index in list
    std::vector<std::size_t> held;
    std::size_t j = i + 1;
    for (; j < list.size(); ++j) {
      const llm::LlmMessage& next = list[j];
      if (next.role == "tool") {
        const std::string id = next.tool_call_id.value_or("");
        if (std::find(ids.begin(), ids.end(), id) != ids.end() && !kept.contains(id)) kept.emplace(id, j);
        continue;
      }
      if (is_held_message(next) && held.size() < kMaxHeldMessages) {
        held.push_back(j);
        continue;
      }
      break;
    }
    std::set<std::string> emitted;
    for (const auto& id : ids) {
      if (emitted.contains(id)) continue;
      emitted.insert(id);
      if (auto it = kept.find(id); it != kept.end()) {
        out.push_back(std::move(list[it->second]));
      } else {
        llm::LlmMessage missing;
        missing.role = "tool";
        missing.content = std::string(kMissingResultPlaceholder);
        missing.tool_call_id = id;
        out.push_back(std::move(missing));
      }
    }
    for (std::size_t h : held) out.push_back(std::move(list[h]));
    i = j;
  }
  return out;
}

void dedup_skill_bodies(std::vector<llm::LlmMessage>& list, bool keep_first) {
  std::unordered_set<std::string> full_loads;
  for (const auto& message : list) {
    if (!message.tool_calls) continue;
    for (const auto& call : *message.tool_calls) {
      if (is_full_skill_load(call)) full_loads.insert(call.id);
    }
  }
  if (full_loads.empty()) return;
  std::vector<std::size_t> order(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) order[k] = keep_first ? k : list.size() - 1 - k;
  std::unordered_map<std::string, std::string> latest;
  std::vector<std::size_t> marked;
  for (std::size_t k : order) {
    const llm::LlmMessage& message = list[k];
    if (message.role != "tool" || message.is_error != std::optional<bool>(false) || !message.tool_call_id ||
        !full_loads.contains(*message.tool_call_id) || !message.content || !message.content->ends_with(kSkillBodyEnd)) {
      continue;
    }
    auto marker = skill_body_marker_id(*message.content);
    if (!marker || marker->find(':') == std::string::npos) continue;
    const std::string key = marker->substr(0, marker->find(':'));
    auto it = latest.find(key);
    if (it != latest.end() && it->second == *message.content) marked.push_back(k);
    latest[key] = *message.content;
  }
  for (std::size_t k : marked) {
    list[k].content = std::string(keep_first ? kSkillBodyEarlierPlaceholder : kSkillBodyLaterPlaceholder);
  }
}

bool log_stats_enabled() {
  const auto value = util::env_var(kLogContextStatsEnv);
  if (!value) return false;
  const std::string_view v = util::trim_unicode(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace request_messages_detail

llm::LlmMessageToolCall new_llm_tool_call(std::string id, std::string name, std::string arguments) {
  llm::LlmMessageToolCall call;
  call.id = std::move(id);
  call.type = "function";
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

llm::LlmMessage llm_message_with_tool_calls(std::string content, std::vector<llm::LlmMessageToolCall> calls) {
  llm::LlmMessage message;
  message.role = "assistant";
  if (!content.empty()) message.content = std::move(content);
  message.tool_calls = std::move(calls);
  return message;
}

bool is_synthetic_history_message(const repos::MessageRecord& message) {
  if (message.source) {
    const std::string_view trimmed = util::trim_unicode(*message.source);
    if (trimmed == "goal_continuation" || trimmed == "completion_followup") return true;
  }
  if (message.role != "assistant" || request_messages_detail::has_calls(message) || message.tool_call_id) return false;
  constexpr std::string_view kRunError = "run_error:";
  return message.source && message.source->starts_with(kRunError) &&
         !util::is_blank(std::string_view(*message.source).substr(kRunError.size()));
}

std::string shorten_long_user_text(std::string_view text) {
  const std::size_t chars = text_chars::char_count(text);
  if (chars <= 8000) return std::string(text);
  return fmt::format("{}…[中间省略约 {} 字符]…{}", text_chars::char_prefix(text, 4800), chars - 6400,
                     text_chars::char_suffix(text, 1600));
}

std::uint64_t estimate_llm_message_tokens(const llm::LlmMessage& message) {
  std::uint64_t total = estimate_text_tokens(message.content.value_or(std::string())) + 4;
  if (message.extras) total += estimate_text_tokens(message.extras->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (message.tool_calls) {
    for (const auto& call : *message.tool_calls) total += estimate_text_tokens(call.arguments) + 10;
  }
  for (const auto& part : message.content_parts) {
    if (const auto* text = std::get_if<llm::LlmContentPart::Text>(&part.value)) {
      total += estimate_text_tokens(text->text);
    } else {
      total += 1024;
    }
  }
  return total;
}

std::string tool_result_body(std::string_view content, std::optional<std::string_view> tool_name) {
  const std::string_view name = tool_name.value_or(std::string_view{});
  const std::size_t limit = tool_preview_cap(name);
  const std::size_t chars = text_chars::char_count(content);
  if (name == "use_skill") {
    if (chars <= limit) return std::string(content);
    std::string out(text_chars::char_prefix(content, limit - 1));
    out.append("…");
    out.append(kSkillNote);
    return out;
  }
  const bool saved = parse_output_receipt(content).has_value() || content.find(kSavedOutputFooter) != std::string_view::npos;
  if (saved) {
    if (chars > limit + request_messages_detail::kSavedOutputSlack) return preview_head_tail(content, limit);
    return std::string(content);
  }
  if (chars > limit) return preview_head_tail(content, limit);
  return std::string(content);
}

std::vector<llm::LlmMessageToolCall> convert_tool_calls(const std::vector<repos::ToolCall>& calls, bool compress) {
  std::vector<llm::LlmMessageToolCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    std::string arguments = call.arguments;
    const std::size_t chars = text_chars::char_count(arguments);
    if (compress && chars > request_messages_detail::kCompressArgumentsOver) {
      nlohmann::json object = nlohmann::json::object();
      object["_compressed"] = fmt::format("{} ({} chars)", call.name, chars);
      arguments = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    auto converted = new_llm_tool_call(call.id, call.name, std::move(arguments));
    converted.extras = call.provider_data;
    out.push_back(std::move(converted));
  }
  return out;
}

std::string read_fingerprint(std::string_view path, std::string_view content) {
  std::string out(path);
  out.push_back('\0');
  out.append(util::sha256_hex(content));
  return out;
}

void replace_tool_result_body(std::vector<llm::LlmMessage>& messages, std::size_t index, std::string_view text,
                              std::uint64_t& total, std::uint64_t& collapsed) {
  if (index >= messages.size()) return;
  llm::LlmMessage& message = messages[index];
  if (message.role != "tool") return;
  const std::string old = message.content.value_or(std::string());
  if (old == text) return;
  const std::string_view chosen = message.is_error == std::optional<bool>(true) ? kFailedPlaceholder : text;
  const std::uint64_t before = estimate_llm_message_tokens(message);
  message.content = reproject_output(old, chosen);
  request_messages_detail::adjust_total(total, before, estimate_llm_message_tokens(message));
  ++collapsed;
}

RequestMessages build_request_messages(std::string_view system_prompt, const std::vector<repos::MessageRecord>& history,
                                       const std::vector<std::uint64_t>& token_estimates, std::uint64_t budget,
                                       bool allow_image_attachments, const RequestBuildEnv& env,
                                       bool content_estimates) {
  namespace d = request_messages_detail;
  RequestMessages result;
  result.budget = budget;

  // Step 0: synthetic messages leave together with their estimates.
  std::vector<const repos::MessageRecord*> kept;
  std::vector<std::uint64_t> estimates;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (is_synthetic_history_message(history[i])) continue;
    kept.push_back(&history[i]);
    estimates.push_back(i < token_estimates.size() ? token_estimates[i] : 0);
  }
  const std::size_t count = kept.size();
  result.history = count;
  const bool reuse_estimates = content_estimates && token_estimates.size() == history.size();

  // Step 1: bookkeeping over the whole filtered history.
  UserMessageContext context{env, {}, {}, std::min<std::uint64_t>(budget / 4, 8000), types::is_intl_edition()};
  for (const auto* message : kept) {
    if (message->role != "user" || !message->run_hints) continue;
    for (const auto& skill : message->run_hints->preferred_skills) ++context.preferred_skill_counts[skill];
  }
  std::unordered_set<std::string> settled;
  {
    std::optional<std::string> finish_id;
    for (std::size_t i = count; i-- > 0 && !finish_id;) {
      const auto* message = kept[i];
      if (message->role != "assistant" || !message->tool_calls) continue;
      for (std::size_t c = message->tool_calls->size(); c-- > 0;) {
        if ((*message->tool_calls)[c].name == "finish") {
          finish_id = (*message->tool_calls)[c].id;
          break;
        }
      }
    }
    if (finish_id) {
      bool found = false;
      for (std::size_t i = count; i-- > 0;) {
        const auto* message = kept[i];
        if (message->role != "tool") continue;
        if (found) {
          if (message->tool_call_id) settled.insert(*message->tool_call_id);
        } else if (message->tool_call_id == finish_id) {
          found = true;
        }
      }
    }
  }
  std::unordered_map<std::string, std::string> call_names;
  std::unordered_map<std::string, std::string> read_paths;
  for (const auto* message : kept) {
    if (message->role != "assistant" || !message->tool_calls) continue;
    for (const auto& call : *message->tool_calls) {
      call_names[call.id] = call.name;
      if (auto path = d::read_path_of(call)) read_paths[call.id] = std::move(*path);
    }
  }
  std::optional<std::size_t> newest_user;
  for (std::size_t i = count; i-- > 0;) {
    if (kept[i]->role == "user") {
      newest_user = i;
      break;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (kept[i]->role != "tool") continue;
    const std::uint64_t tokens = reuse_estimates ? estimates[i] : estimate_text_tokens(kept[i]->content);
    result.history_tool_tokens += tokens;
    if (!newest_user || i < *newest_user) result.prev_turn_tool_tokens += tokens;
  }

  // Step 2: the newest messages that fit the budget, and always the 8 newest.
  std::size_t fit = 0;
  {
    std::uint64_t remainder = budget;
    for (std::size_t i = count; i-- > 0;) {
      if (estimates[i] > remainder) {
        fit = i + 1;
        break;
      }
      remainder -= estimates[i];
    }
  }
  const std::size_t split = std::min(fit, count > d::kMinRecent ? count - d::kMinRecent : 0);
  result.old = split;
  result.recent = count - split;

  // Step 3: image plans of the recent window, newest first.
  std::vector<std::optional<ImagePlan>> plans(count);
  if (allow_image_attachments && split < count) {
    const bool limits = env.has_request_limits();
    std::uint64_t bytes_left = limits ? d::kImageByteBudget : d::kUnlimited;
    std::uint64_t images_left = limits ? d::kImageTotalWithLimits : d::kUnlimited;
    bool newest_seen = false;
    for (std::size_t i = count; i-- > split;) {
      const auto* message = kept[i];
      if (message->role != "user" || !core::is_user_authored_message(message->role, message->source, message->content)) {
        continue;
      }
      const bool newest = !newest_seen;
      newest_seen = true;
      if (!message->attachments) continue;
      const std::uint64_t cap = std::min(limits && newest ? d::kNewestCapWithLimits : d::kPerMessageCap, images_left);
      ImagePlan plan;
      for (std::size_t a = 0; a < message->attachments->size(); ++a) {
        const auto& attachment = (*message->attachments)[a];
        if (!is_image_attachment(attachment)) continue;
        const auto index = static_cast<std::uint32_t>(a + 1);
        if (plan.sent_images.size() >= cap) {
          plan.skipped.emplace_back(index, std::string(kImageLimit));
          continue;
        }
        if (plan.bytes >= bytes_left) {
          plan.skipped.emplace_back(index, std::string(kImageRequestByteLimit));
          continue;
        }
        auto loaded = load_attachment_image(attachment.path, d::kPerImageMax, bytes_left - plan.bytes,
                                            env.captured_image(attachment.path), env.request_limits());
        if (!loaded) {
          plan.skipped.emplace_back(index, loaded.error());
          continue;
        }
        plan.bytes += loaded->bytes;
        plan.sent_attachment_indices.push_back(index);
        if (loaded->metadata) {
          nlohmann::ordered_json metadata = *loaded->metadata;
          metadata["attachmentIndex"] = index;
          plan.image_metadata.push_back(std::move(metadata));
        }
        plan.sent_images.push_back(std::move(*loaded));
      }
      images_left = d::sat_sub(images_left, plan.sent_images.size());
      bytes_left = d::sat_sub(bytes_left, plan.bytes);
      plans[i] = std::move(plan);
    }
  }

  // Step 4: conversion.
  std::vector<llm::LlmMessage> list;
  list.reserve(count + 1);
  {
    llm::LlmMessage system;
    system.role = "system";
    std::string prompt(system_prompt);
    if (count != 0) {
      prompt.append("\n\n");
      prompt.append(kHistoricalStatusBlock);
    }
    system.content = std::move(prompt);
    list.push_back(std::move(system));
  }
  std::vector<d::HistoryToolResult> old_results;
  std::unordered_set<std::string> recent_fingerprints;
  for (std::size_t i = 0; i < count; ++i) {
    const repos::MessageRecord& message = *kept[i];
    const bool old = i < split;
    if (message.role == "assistant") {
      if (d::has_calls(message)) {
        auto converted = llm_message_with_tool_calls(message.content, convert_tool_calls(*message.tool_calls, old));
        converted.extras = message.provider_data;
        list.push_back(std::move(converted));
      } else if (!old || !util::is_blank(message.content)) {
        llm::LlmMessage converted;
        converted.role = "assistant";
        converted.content = message.content;
        converted.extras = message.provider_data;
        list.push_back(std::move(converted));
      }
    } else if (message.role == "system") {
      std::string block = wrap_internal_context(kSystemEventSource, message.content);
      if (!block.empty()) list.push_back(llm::llm_message_new("user", std::move(block)));
    } else if (message.role == "user") {
      if (core::is_user_authored_message(message.role, message.source, message.content)) {
        llm::LlmMessage built = build_user_message(message, plans[i] ? &*plans[i] : nullptr, context);
        if (old && built.role == "user" && built.content) built.content = shorten_long_user_text(*built.content);
        list.push_back(std::move(built));
      } else if (auto internal = build_internal_user_message(message)) {
        list.push_back(std::move(*internal));
      }
    } else if (message.role == "tool" && message.tool_call_id) {
      const auto name = call_names.find(*message.tool_call_id);
      llm::LlmMessage converted;
      converted.role = "tool";
      converted.content = tool_result_body(
          message.content,
          name == call_names.end() ? std::nullopt : std::optional<std::string_view>(name->second));
      converted.tool_call_id = message.tool_call_id;
      converted.is_error = message.tool_is_error;
      std::optional<std::string> fingerprint;
      if (message.tool_is_error == std::optional<bool>(false)) {
        if (auto path = read_paths.find(*message.tool_call_id); path != read_paths.end()) {
          fingerprint = read_fingerprint(path->second, message.content);
        }
      }
      if (old) {
        old_results.push_back(d::HistoryToolResult{std::move(fingerprint), list.size(),
                                                   text_chars::char_count(*converted.content),
                                                   message.tool_is_error == std::optional<bool>(true),
                                                   settled.contains(*message.tool_call_id)});
      } else if (fingerprint) {
        recent_fingerprints.insert(std::move(*fingerprint));
      }
      list.push_back(std::move(converted));
    }
  }

  // Step 5: old tool results shrink until the list fits the budget.
  if (!old_results.empty()) {
    std::uint64_t total = 0;
    for (const auto& message : list) total += estimate_llm_message_tokens(message);
    std::uint64_t& collapsed = result.hygiene_collapsed;
    for (std::size_t r = 0; r < old_results.size(); ++r) {
      const auto& record = old_results[r];
      if (!record.fingerprint) continue;
      bool later = recent_fingerprints.contains(*record.fingerprint);
      for (std::size_t s = r + 1; s < old_results.size() && !later; ++s) later = old_results[s].fingerprint == record.fingerprint;
      if (later) replace_tool_result_body(list, record.index, kSamePathPlaceholder, total, collapsed);
    }
    std::optional<std::size_t> newest_failed;
    for (std::size_t r = 0; r < old_results.size(); ++r) {
      if (old_results[r].failed) newest_failed = r;
    }
    auto by_size = [&](std::vector<std::size_t>& candidates) {
      std::stable_sort(candidates.begin(), candidates.end(),
                       [&](std::size_t a, std::size_t b) { return old_results[a].chars > old_results[b].chars; });
    };
    if (budget < total) {
      std::vector<std::size_t> candidates;
      for (std::size_t r = 0; r < old_results.size(); ++r) {
        if (old_results[r].failed && r != newest_failed) candidates.push_back(r);
      }
      by_size(candidates);
      std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        return old_results[a].settled && !old_results[b].settled;
      });
      for (std::size_t r : candidates) {
        if (total <= budget) break;
        replace_tool_result_body(list, old_results[r].index, kFailedPlaceholder, total, collapsed);
      }
    }
    if (budget < total) {
      std::vector<std::size_t> candidates;
      for (std::size_t r = 0; r < old_results.size(); ++r) {
        const auto& record = old_results[r];
        if (record.settled && !record.failed && record.chars > d::kOldPreviewChars) candidates.push_back(r);
      }
      by_size(candidates);
      for (std::size_t r : candidates) {
        if (total <= budget) break;
        replace_tool_result_body(list, old_results[r].index, kOldResultPlaceholder, total, collapsed);
      }
    }
    if (budget < total) {
      std::vector<std::size_t> candidates;
      for (std::size_t r = 0; r < old_results.size(); ++r) {
        if (!old_results[r].failed && old_results[r].chars > d::kOldPreviewChars) candidates.push_back(r);
      }
      by_size(candidates);
      for (std::size_t r : candidates) {
        if (total <= budget) break;
        llm::LlmMessage& message = list[old_results[r].index];
        const std::string body = message.content.value_or(std::string());
        if (message.role != "tool" || d::is_placeholder(body)) continue;
        std::string shorter(kCompressedMarker);
        if (skill_body_marker_id(body)) shorter.append(kSkillNote);
        shorter.append(preview_head_tail(body, d::kOldPreviewChars));
        const std::uint64_t before = estimate_llm_message_tokens(message);
        message.content = reproject_output(body, shorter);
        d::adjust_total(total, before, estimate_llm_message_tokens(message));
      }
    }
    if (budget < total) {
      std::vector<std::size_t> candidates;
      for (std::size_t r = 0; r < old_results.size(); ++r) {
        if (r != newest_failed) candidates.push_back(r);
      }
      by_size(candidates);
      for (std::size_t r : candidates) {
        if (total <= budget) break;
        const llm::LlmMessage& message = list[old_results[r].index];
        if (message.role != "tool" || d::is_placeholder(message.content.value_or(std::string()))) continue;
        replace_tool_result_body(list, old_results[r].index, kOldResultPlaceholder, total, collapsed);
      }
    }
  }

  // Steps 6 and 7: pairing and skill-body dedup.
  list = d::pair_tool_calls(std::move(list));
  d::dedup_skill_bodies(list, env.keep_first_skill_body());

  // Step 8: statistics.
  for (const auto& message : list) result.projected_tokens += estimate_llm_message_tokens(message);
  result.projected = list.size();
  result.messages = std::move(list);
  if (d::log_stats_enabled()) {
    std::fprintf(stderr,
                 "[context] history=%llu old=%llu recent=%llu projected=%llu projected_tokens=%llu hygiene_collapsed=%llu "
                 "budget=%llu history_tool_tokens=%llu prev_turn_tool_tokens=%llu\n",
                 static_cast<unsigned long long>(result.history), static_cast<unsigned long long>(result.old),
                 static_cast<unsigned long long>(result.recent), static_cast<unsigned long long>(result.projected),
                 static_cast<unsigned long long>(result.projected_tokens),
                 static_cast<unsigned long long>(result.hygiene_collapsed), static_cast<unsigned long long>(result.budget),
                 static_cast<unsigned long long>(result.history_tool_tokens),
                 static_cast<unsigned long long>(result.prev_turn_tool_tokens));
  }
  return result;
}

}  // namespace hadrel::agent_core
