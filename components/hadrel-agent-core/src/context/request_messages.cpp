#include <hadrel_agent_core/context/request_messages.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/history_messages.hpp>
#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_agent_core/context/prune_freeze.hpp>
#include <hadrel_agent_core/context/request_message_memo.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/context/user_message.hpp>
#include <hadrel_agent_core/tools_policy/output_projection.hpp>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"
#include "request_message_memo_records.hpp"

namespace hadrel::agent_core {

// Roles and names compare as views: a length check and one memcmp, not a strlen and compare call.
using namespace std::string_view_literals;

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

// A message's estimate; `content_tokens`, when known, is that of its content.
std::uint64_t message_tokens(const llm::LlmMessage& message, std::optional<std::uint64_t> content_tokens);

// The read fingerprint from the content's SHA-256 hex.
std::string fingerprint_with_digest(std::string_view path, std::string_view digest);

// replace_tool_result_body on one message; `tokens`, when given, holds its estimate and is kept.
void replace_body(llm::LlmMessage& message, std::string_view text, std::uint64_t* tokens, std::uint64_t& total,
                  std::uint64_t& collapsed);

// The body cut to the tool's limit, or nothing when it is kept whole; `chars` is the content's character count.
std::optional<std::string> cut_tool_result_body(std::string_view content, std::optional<std::string_view> tool_name,
                                                std::size_t chars);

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
  if (call.name != "use_skill"sv) return false;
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
  if (message.role == "system"sv) return true;
  if (message.role != "user"sv || !message.content) return false;
  const std::string_view text = text_chars::trim_leading_white_space(*message.content);
  return starts_with_internal_context_block(text, kSystemEventSource) || text.starts_with(kSystemEventHeader);
}

// `tokens` holds each message's estimate and follows the messages through.
std::vector<llm::LlmMessage> pair_tool_calls(std::vector<llm::LlmMessage> list, std::vector<std::uint64_t>& tokens) {
  // The plan first: the list's index of each message out, or past the list a missing result.
  std::vector<std::size_t> plan;
  plan.reserve(list.size());
  std::vector<std::string_view> ids;
  std::vector<std::pair<std::string_view, std::size_t>> kept;  // call id -> index in list
  std::vector<std::size_t> held;
  std::vector<std::string> missing_ids;  // copies: the messages holding the ids move
  std::size_t i = 0;
  while (i < list.size()) {
    const llm::LlmMessage& message = list[i];
    if (message.role == "tool"sv) {
      ++i;  // an orphan: its call is not in the assistant message just before it
      continue;
    }
    if (message.role != "assistant"sv || !message.tool_calls || message.tool_calls->empty()) {
      plan.push_back(i);
      ++i;
      continue;
    }
    ids.clear();
    kept.clear();
    held.clear();
    for (const auto& call : *message.tool_calls) ids.push_back(call.id);
    auto kept_at = [&](std::string_view id) {
      return std::find_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == id; });
    };
    std::size_t j = i + 1;
    for (; j < list.size(); ++j) {
      const llm::LlmMessage& next = list[j];
      if (next.role == "tool"sv) {
        const std::string_view id = next.tool_call_id ? std::string_view(*next.tool_call_id) : std::string_view{};
        if (std::find(ids.begin(), ids.end(), id) != ids.end() && kept_at(id) == kept.end()) kept.emplace_back(id, j);
        continue;
      }
      if (is_held_message(next) && held.size() < kMaxHeldMessages) {
        held.push_back(j);
        continue;
      }
      break;
    }
    plan.push_back(i);
    for (auto id = ids.begin(); id != ids.end(); ++id) {
      if (std::find(ids.begin(), id, *id) != id) continue;  // a repeated id is answered once
      if (auto it = kept_at(*id); it != kept.end()) {
        plan.push_back(it->second);
      } else {
        plan.push_back(list.size() + missing_ids.size());
        missing_ids.emplace_back(*id);
      }
    }
    plan.insert(plan.end(), held.begin(), held.end());
    i = j;
  }
  // A history whose calls are answered in order goes through as it is.
  bool same = plan.size() == list.size();
  for (std::size_t k = 0; same && k < plan.size(); ++k) same = plan[k] == k;
  if (same) return list;
  std::vector<llm::LlmMessage> out;
  std::vector<std::uint64_t> out_tokens;
  out.reserve(plan.size());
  out_tokens.reserve(plan.size());
  for (std::size_t k : plan) {
    if (k < list.size()) {
      out.push_back(std::move(list[k]));
      out_tokens.push_back(tokens[k]);
      continue;
    }
    llm::LlmMessage missing;
    missing.role = "tool";
    missing.content = std::string(kMissingResultPlaceholder);
    missing.tool_call_id = std::move(missing_ids[k - list.size()]);
    out_tokens.push_back(estimate_llm_message_tokens(missing));
    out.push_back(std::move(missing));
  }
  tokens = std::move(out_tokens);
  return out;
}

void dedup_skill_bodies(std::vector<llm::LlmMessage>& list, std::vector<std::uint64_t>& tokens, bool keep_first) {
  // Views into `list`: no message changes before the last loop.
  std::unordered_set<std::string_view> full_loads;
  for (const auto& message : list) {
    if (!message.tool_calls) continue;
    for (const auto& call : *message.tool_calls) {
      if (is_full_skill_load(call)) full_loads.insert(call.id);
    }
  }
  if (full_loads.empty()) return;
  std::vector<std::size_t> order(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) order[k] = keep_first ? k : list.size() - 1 - k;
  std::unordered_map<std::string, std::string_view> latest;
  std::vector<std::size_t> marked;
  for (std::size_t k : order) {
    const llm::LlmMessage& message = list[k];
    if (message.role != "tool"sv || message.is_error != std::optional<bool>(false) || !message.tool_call_id ||
        !full_loads.contains(*message.tool_call_id) || !message.content || !message.content->ends_with(kSkillBodyEnd)) {
      continue;
    }
    auto marker = skill_body_marker_id(*message.content);
    if (!marker || marker->find(':') == std::string::npos) continue;
    marker->resize(marker->find(':'));
    auto it = latest.find(*marker);
    if (it != latest.end() && it->second == *message.content) marked.push_back(k);
    latest[std::move(*marker)] = *message.content;
  }
  for (std::size_t k : marked) {
    list[k].content = std::string(keep_first ? kSkillBodyEarlierPlaceholder : kSkillBodyLaterPlaceholder);
    tokens[k] = estimate_llm_message_tokens(list[k]);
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
  if (message.role != "assistant"sv || request_messages_detail::has_calls(message) || message.tool_call_id) return false;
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

std::uint64_t request_messages_detail::message_tokens(const llm::LlmMessage& message,
                                                     std::optional<std::uint64_t> content_tokens) {
  const std::string_view content = message.content ? std::string_view(*message.content) : std::string_view{};
  std::uint64_t total = (content_tokens ? *content_tokens : estimate_text_tokens(content)) + 4;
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

std::uint64_t estimate_llm_message_tokens(const llm::LlmMessage& message) {
  return request_messages_detail::message_tokens(message, std::nullopt);
}

std::optional<std::string> request_messages_detail::cut_tool_result_body(std::string_view content,
                                                                       std::optional<std::string_view> tool_name,
                                                                       std::size_t chars) {
  const std::string_view name = tool_name.value_or(std::string_view{});
  const std::size_t limit = tool_preview_cap(name);
  // Within the limit every kind of result is kept whole.
  if (chars <= limit) return std::nullopt;
  if (name == "use_skill") {
    std::string out(text_chars::char_prefix(content, limit - 1));
    out.append("…");
    out.append(kSkillNote);
    return out;
  }
  const bool saved = parse_output_receipt(content).has_value() || content.find(kSavedOutputFooter) != std::string_view::npos;
  if (saved && chars <= limit + request_messages_detail::kSavedOutputSlack) return std::nullopt;
  return preview_head_tail(content, limit);
}

std::string tool_result_body(std::string_view content, std::optional<std::string_view> tool_name) {
  auto cut = request_messages_detail::cut_tool_result_body(content, tool_name, text_chars::char_count(content));
  return cut ? std::move(*cut) : std::string(content);
}

std::vector<llm::LlmMessageToolCall> convert_tool_calls(const std::vector<repos::ToolCall>& calls, bool compress) {
  std::vector<llm::LlmMessageToolCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    const std::size_t chars = compress ? text_chars::char_count(call.arguments) : 0;
    std::string arguments;
    if (chars > request_messages_detail::kCompressArgumentsOver) {
      nlohmann::json object = nlohmann::json::object();
      object["_compressed"] = fmt::format("{} ({} chars)", call.name, chars);
      arguments = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      arguments = call.arguments;
    }
    auto converted = new_llm_tool_call(call.id, call.name, std::move(arguments));
    converted.extras = call.provider_data;
    out.push_back(std::move(converted));
  }
  return out;
}

std::string request_messages_detail::fingerprint_with_digest(std::string_view path, std::string_view digest) {
  std::string out(path);
  out.push_back('\0');
  out.append(digest);
  return out;
}

std::string read_fingerprint(std::string_view path, std::string_view content) {
  return request_messages_detail::fingerprint_with_digest(path, util::sha256_hex(content));
}

void request_messages_detail::replace_body(llm::LlmMessage& message, std::string_view text, std::uint64_t* tokens,
                                           std::uint64_t& total, std::uint64_t& collapsed) {
  if (message.role != "tool"sv) return;
  if ((message.content ? std::string_view(*message.content) : std::string_view{}) == text) return;
  const std::string_view chosen = message.is_error == std::optional<bool>(true) ? kFailedPlaceholder : text;
  const std::uint64_t before = tokens ? *tokens : estimate_llm_message_tokens(message);
  const std::string old = message.content ? std::move(*message.content) : std::string();
  message.content = reproject_output(old, chosen);
  const std::uint64_t after = estimate_llm_message_tokens(message);
  if (tokens) *tokens = after;
  adjust_total(total, before, after);
  ++collapsed;
}

void replace_tool_result_body(std::vector<llm::LlmMessage>& messages, std::size_t index, std::string_view text,
                              std::uint64_t& total, std::uint64_t& collapsed) {
  if (index >= messages.size()) return;
  request_messages_detail::replace_body(messages[index], text, nullptr, total, collapsed);
}

RequestMessages build_request_messages(std::string_view system_prompt, const std::vector<repos::MessageRecord>& history,
                                       const std::vector<std::uint64_t>& token_estimates, std::uint64_t budget,
                                       bool allow_image_attachments, const RequestBuildEnv& env,
                                       bool content_estimates, RequestMessageMemo* memo) {
  namespace d = request_messages_detail;
  // Without the run's memo the conversions are kept for this build only.
  std::optional<RequestMessageMemo> own_memo;
  if (!memo) memo = &own_memo.emplace();
  d::MemoRecords& memo_records = memo->records();
  std::lock_guard memo_lock(memo_records.mutex);
  RequestMessages result;
  result.budget = budget;

  // Step 0: synthetic messages leave together with their estimates.
  std::vector<const repos::MessageRecord*> kept;
  std::vector<std::uint64_t> estimates;
  kept.reserve(history.size());
  estimates.reserve(history.size());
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
    if (message->role != "user"sv || !message->run_hints) continue;
    for (const auto& skill : message->run_hints->preferred_skills) ++context.preferred_skill_counts[skill];
  }
  // The sets and maps below hold views into `history`, which outlives this call.
  std::unordered_set<std::string_view> settled;
  {
    std::optional<std::string_view> finish_id;
    for (std::size_t i = count; i-- > 0 && !finish_id;) {
      const auto* message = kept[i];
      if (message->role != "assistant"sv || !message->tool_calls) continue;
      for (std::size_t c = message->tool_calls->size(); c-- > 0;) {
        if ((*message->tool_calls)[c].name == "finish"sv) {
          finish_id = (*message->tool_calls)[c].id;
          break;
        }
      }
    }
    if (finish_id) {
      bool found = false;
      for (std::size_t i = count; i-- > 0;) {
        const auto* message = kept[i];
        if (message->role != "tool"sv) continue;
        if (found) {
          if (message->tool_call_id) settled.insert(*message->tool_call_id);
        } else if (message->tool_call_id && *message->tool_call_id == *finish_id) {
          found = true;
        }
      }
    }
  }
  // Each record's memo entry; the entries stay in place until the build ends.
  memo_records.records.resize(history.size());
  std::vector<d::MemoRecord*> entries;
  entries.reserve(count);
  for (const auto* message : kept) {
    entries.push_back(&d::memo_record(memo_records, static_cast<std::size_t>(message - history.data()), *message));
  }
  // Views into `history` and into the memo's entries.
  std::unordered_map<std::string_view, std::string_view> call_names;
  std::unordered_map<std::string_view, std::string_view> read_paths;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* message = kept[i];
    if (message->role != "assistant"sv || !message->tool_calls) continue;
    const auto& paths = d::record_read_paths(*entries[i], *message);
    for (std::size_t c = 0; c < message->tool_calls->size(); ++c) {
      const auto& call = (*message->tool_calls)[c];
      call_names[call.id] = call.name;
      if (paths[c]) read_paths[call.id] = *paths[c];
    }
  }
  std::optional<std::size_t> newest_user;
  for (std::size_t i = count; i-- > 0;) {
    if (kept[i]->role == "user"sv) {
      newest_user = i;
      break;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (kept[i]->role != "tool"sv) continue;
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
      if (message->role != "user"sv || !core::is_user_authored_message(message->role, message->source, message->content)) {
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
  // `tokens` follows `list`: each message's estimate, taken from the stored content's when the text is the same.
  std::vector<llm::LlmMessage> list;
  std::vector<std::uint64_t> tokens;
  list.reserve(count + 1);
  tokens.reserve(count + 1);
  auto push = [&](llm::LlmMessage message, std::optional<std::uint64_t> content_tokens) {
    tokens.push_back(d::message_tokens(message, content_tokens));
    list.push_back(std::move(message));
  };
  if (memo_records.system_prompt != system_prompt || memo_records.history_block != (count != 0)) {
    llm::LlmMessage system;
    system.role = "system";
    std::string prompt(system_prompt);
    if (count != 0) {
      prompt.append("\n\n");
      prompt.append(kHistoricalStatusBlock);
    }
    system.content = std::move(prompt);
    memo_records.system_prompt.reset();  // kept only once complete
    memo_records.system_tokens = d::message_tokens(system, std::nullopt);
    memo_records.system = std::move(system);
    memo_records.history_block = count != 0;
    memo_records.system_prompt = std::string(system_prompt);
  }
  list.push_back(memo_records.system);
  tokens.push_back(memo_records.system_tokens);
  // A record's conversion under these keys: the kept one, else converted afresh by `convert`, which
  // tells whether the message carries the stored content unchanged (its estimate then counts).
  auto conversion = [](d::MemoRecord& entry, bool old, std::optional<std::uint64_t> same_content,
                       std::optional<std::string_view> call_name, auto&& convert) -> const d::RecordConversion& {
    if (!entry.conversion || !entry.conversion->keyed_on(old, same_content, call_name)) {
      entry.conversion.reset();  // kept only once complete
      d::RecordConversion fresh;
      fresh.old = old;
      fresh.same_content = same_content;
      if (call_name) fresh.call_name = std::string(*call_name);
      const bool whole = convert(fresh);
      if (fresh.present) fresh.tokens = d::message_tokens(fresh.message, whole ? same_content : std::nullopt);
      entry.conversion = std::move(fresh);
    }
    return *entry.conversion;
  };
  auto push_converted = [&](const d::RecordConversion& converted) {
    if (!converted.present) return;
    list.push_back(converted.message);
    tokens.push_back(converted.tokens);
  };
  std::vector<d::HistoryToolResult> old_results;
  std::unordered_set<std::string> recent_fingerprints;
  for (std::size_t i = 0; i < count; ++i) {
    const repos::MessageRecord& message = *kept[i];
    d::MemoRecord& entry = *entries[i];
    const bool old = i < split;
    // The stored content's estimate, for a message that carries that content unchanged.
    const std::optional<std::uint64_t> same_content =
        reuse_estimates ? std::optional<std::uint64_t>(estimates[i]) : std::nullopt;
    if (message.role == "assistant"sv) {
      push_converted(conversion(entry, old, same_content, std::nullopt, [&](d::RecordConversion& out) {
        if (d::has_calls(message)) {
          out.message = llm_message_with_tool_calls(message.content, convert_tool_calls(*message.tool_calls, old));
          out.message.extras = message.provider_data;
          out.present = true;
        } else if (!old || !util::is_blank(message.content)) {
          out.message.role = "assistant";
          out.message.content = message.content;
          out.message.extras = message.provider_data;
          out.present = true;
        }
        return true;
      }));
    } else if (message.role == "system"sv) {
      // Neither the window nor the stored estimate changes an event's block.
      push_converted(conversion(entry, false, std::nullopt, std::nullopt, [&](d::RecordConversion& out) {
        std::string block = wrap_internal_context(kSystemEventSource, message.content);
        if (block.empty()) return false;
        out.message = llm::llm_message_new("user", std::move(block));
        out.present = true;
        return false;
      }));
    } else if (message.role == "user"sv) {
      // User messages depend on the image plans and the request-wide skill budget: built every time.
      if (core::is_user_authored_message(message.role, message.source, message.content)) {
        llm::LlmMessage built = build_user_message(message, plans[i] ? &*plans[i] : nullptr, context);
        if (old && built.role == "user"sv && built.content) built.content = shorten_long_user_text(*built.content);
        push(std::move(built), std::nullopt);
      } else if (auto internal = build_internal_user_message(message)) {
        push(std::move(*internal), std::nullopt);
      }
    } else if (message.role == "tool"sv && message.tool_call_id) {
      const auto name = call_names.find(*message.tool_call_id);
      const std::optional<std::string_view> call_name =
          name == call_names.end() ? std::nullopt : std::optional<std::string_view>(name->second);
      // The body is the same in either window; the stored estimate counts only for a body sent whole.
      const d::RecordConversion& converted =
          conversion(entry, false, same_content, call_name, [&](d::RecordConversion& out) {
            const std::size_t chars = text_chars::char_count(message.content);
            auto cut = d::cut_tool_result_body(message.content, call_name, chars);
            out.message.role = "tool";
            out.message.content = cut ? std::move(*cut) : message.content;
            out.message.tool_call_id = message.tool_call_id;
            out.message.is_error = message.tool_is_error;
            out.sent_chars = cut ? text_chars::char_count(*out.message.content) : chars;
            out.present = true;
            return !cut;
          });
      std::optional<std::string> fingerprint;
      if (message.tool_is_error == std::optional<bool>(false)) {
        if (auto path = read_paths.find(*message.tool_call_id); path != read_paths.end()) {
          fingerprint = d::fingerprint_with_digest(path->second, d::record_content_digest(entry, message));
        }
      }
      if (old) {
        old_results.push_back(d::HistoryToolResult{std::move(fingerprint), list.size(), converted.sent_chars,
                                                   message.tool_is_error == std::optional<bool>(true),
                                                   settled.contains(*message.tool_call_id)});
      } else if (fingerprint) {
        recent_fingerprints.insert(std::move(*fingerprint));
      }
      push_converted(converted);
    }
  }

  // Step 5: old tool results shrink until the list fits the budget.
  if (!old_results.empty()) {
    std::uint64_t total = 0;
    for (const std::uint64_t t : tokens) total += t;
    std::uint64_t& collapsed = result.hygiene_collapsed;
    // Whether the same path with the same content is read again later, found from the newest back.
    std::vector<char> read_again(old_results.size(), 0);
    {
      std::unordered_set<std::string_view> later_reads;  // views into old_results
      for (std::size_t r = old_results.size(); r-- > 0;) {
        const auto& fingerprint = old_results[r].fingerprint;
        if (!fingerprint) continue;
        const std::string_view key = *fingerprint;
        read_again[r] = recent_fingerprints.contains(*fingerprint) || later_reads.contains(key);
        later_reads.insert(key);
      }
    }
    for (std::size_t r = 0; r < old_results.size(); ++r) {
      const std::size_t at = old_results[r].index;
      if (read_again[r]) d::replace_body(list[at], kSamePathPlaceholder, &tokens[at], total, collapsed);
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
        const std::size_t at = old_results[r].index;
        d::replace_body(list[at], kFailedPlaceholder, &tokens[at], total, collapsed);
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
        const std::size_t at = old_results[r].index;
        d::replace_body(list[at], kOldResultPlaceholder, &tokens[at], total, collapsed);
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
        const std::size_t at = old_results[r].index;
        llm::LlmMessage& message = list[at];
        const std::string body = message.content.value_or(std::string());
        if (message.role != "tool"sv || d::is_placeholder(body)) continue;
        std::string shorter(kCompressedMarker);
        if (skill_body_marker_id(body)) shorter.append(kSkillNote);
        shorter.append(preview_head_tail(body, d::kOldPreviewChars));
        const std::uint64_t before = tokens[at];
        message.content = reproject_output(body, shorter);
        tokens[at] = estimate_llm_message_tokens(message);
        d::adjust_total(total, before, tokens[at]);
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
        if (message.role != "tool"sv || d::is_placeholder(message.content.value_or(std::string()))) continue;
        const std::size_t at = old_results[r].index;
        d::replace_body(list[at], kOldResultPlaceholder, &tokens[at], total, collapsed);
      }
    }
  }

  // Steps 6 and 7: pairing and skill-body dedup.
  list = d::pair_tool_calls(std::move(list), tokens);
  d::dedup_skill_bodies(list, tokens, env.keep_first_skill_body());

  // Step 8: statistics.
  for (const std::uint64_t t : tokens) result.projected_tokens += t;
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
