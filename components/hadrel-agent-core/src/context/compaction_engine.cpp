#include <hadrel_agent_core/context/compaction_engine.hpp>

#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/request_messages.hpp>
#include <hadrel_agent_core/context/tool_history_reclaim.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace compaction_engine_detail {

constexpr std::size_t kAssistantKeepChars = 200;
constexpr std::size_t kArgumentKeepChars = 100;
constexpr std::size_t kDigestBudget = 800;
constexpr std::size_t kDigestSnippet = 160;
constexpr std::string_view kCompressedTail = "…[已压缩]";

std::uint64_t sum_saturating(const std::vector<std::uint64_t>& values) {
  std::uint64_t total = 0;
  for (auto v : values) total = v > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + v;
  return total;
}

std::uint64_t estimate_all(const std::vector<repos::MessageRecord>& messages) {
  return sum_saturating(estimate_message_tokens(messages));
}

// Moves the split back until no kept tool result answers a discarded call.
std::size_t protected_split(const std::vector<repos::MessageRecord>& messages, std::size_t split) {
  std::unordered_map<std::string, std::size_t> issuer;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != "assistant" || !messages[i].tool_calls) continue;
    for (const auto& call : *messages[i].tool_calls) issuer[call.id] = i;
  }
  for (bool moved = true; moved && split > 0;) {
    moved = false;
    for (std::size_t i = split; i < messages.size(); ++i) {
      const auto& message = messages[i];
      if (message.role != "tool" || !message.tool_call_id) continue;
      auto it = issuer.find(*message.tool_call_id);
      if (it != issuer.end() && it->second < split) {
        split = it->second;
        moved = true;
      }
    }
  }
  return split;
}

CompactionOutcome skipped(CompactionRequest& request, std::string reason) {
  CompactionOutcome out;
  out.messages = std::move(request.messages);
  out.word = std::move(reason);
  out.generation = request.generation;
  return out;
}

bool same_message(const repos::MessageRecord& a, const repos::MessageRecord& b) {
  return a.role == b.role && a.content == b.content && a.tool_calls == b.tool_calls && a.tool_call_id == b.tool_call_id &&
         a.attachments == b.attachments;
}

constexpr std::size_t kUserContextChars = 8000;
constexpr std::size_t kUserContextFirstShared = 4000;
constexpr std::size_t kUserEntryOverhead = 96;
constexpr std::size_t kUserEntryMinimum = 224;
constexpr std::size_t kUserEntryMaxOthers = 63;
constexpr std::string_view kMiddleOmitted = "\n[…原文中段省略，见原文档…]\n";

struct UserEntry {
  std::string message_id;
  std::int64_t created_at = 0;
  std::string text;
  std::uint64_t omitted_chars = 0;
};

// Head and tail around the omission marker when longer than `limit` characters.
void shorten_entry(UserEntry& entry, std::size_t limit) {
  const std::size_t chars = text_chars::char_count(entry.text);
  if (chars <= limit) return;
  const std::size_t marker = text_chars::char_count(kMiddleOmitted);
  const std::size_t kept = limit > marker ? limit - marker : 0;
  const std::size_t head = kept / 2;
  entry.text = std::string(text_chars::char_prefix(entry.text, head)) + std::string(kMiddleOmitted) +
               std::string(text_chars::char_suffix(entry.text, kept - head));
  entry.omitted_chars += chars - kept;
}

nlohmann::json entry_json(const UserEntry& entry) {
  return {{"messageId", entry.message_id}, {"createdAt", entry.created_at}, {"text", entry.text},
          {"omittedChars", entry.omitted_chars}};
}

}  // namespace compaction_engine_detail

std::optional<nlohmann::json> discarded_user_context(const std::vector<repos::MessageRecord>& discarded,
                                                     const std::optional<std::string>& archive_path) {
  namespace d = compaction_engine_detail;
  std::vector<d::UserEntry> found;
  std::set<std::string> seen;
  std::uint64_t carried = 0;
  std::optional<std::string> carried_path;
  for (const auto& message : discarded) {
    const bool view = message.source == std::optional<std::string>(std::string(kLlmCompactSource)) ||
                      message.source == std::optional<std::string>(std::string(kCompactViewSource));
    if (view) {
      if (!message.provider_data || !message.provider_data->is_object()) continue;
      auto stored = message.provider_data->find("hadrelUserContext");
      if (stored == message.provider_data->end() || !stored->is_object()) continue;
      if (auto list = stored->find("messages"); list != stored->end() && list->is_array()) {
        for (const auto& item : *list) {
          if (!item.is_object()) continue;
          d::UserEntry entry{item.value("messageId", std::string()), item.value("createdAt", std::int64_t{0}),
                             item.value("text", std::string()), item.value("omittedChars", std::uint64_t{0})};
          if (seen.insert(entry.message_id).second) found.push_back(std::move(entry));
        }
      }
      const std::uint64_t omitted = stored->value("omittedMessages", std::uint64_t{0});
      carried = omitted > std::numeric_limits<std::uint64_t>::max() - carried ? std::numeric_limits<std::uint64_t>::max()
                                                                             : carried + omitted;
      if (auto path = stored->find("archivePath"); path != stored->end() && path->is_string()) {
        carried_path = path->get<std::string>();
      }
      continue;
    }
    if (message.id.empty() || !core::is_user_authored_message(message.role, message.source, message.content)) continue;
    if (seen.insert(message.id).second) found.push_back({message.id, message.created_at, message.content, 0});
  }
  if (found.empty() && carried == 0) return std::nullopt;

  std::vector<d::UserEntry> kept;
  if (!found.empty()) {
    d::UserEntry first = found.front();
    d::shorten_entry(first, found.size() == 1 ? d::kUserContextChars : d::kUserContextFirstShared);
    const std::size_t used = text_chars::char_count(first.text) + d::kUserEntryOverhead;
    std::size_t budget = used < d::kUserContextChars ? d::kUserContextChars - used : 0;
    std::vector<d::UserEntry> others;
    for (std::size_t i = found.size(); i-- > 1;) {
      if (budget < d::kUserEntryMinimum || others.size() == d::kUserEntryMaxOthers) break;
      d::UserEntry entry = found[i];
      d::shorten_entry(entry, budget - d::kUserEntryOverhead);
      const std::size_t cost = text_chars::char_count(entry.text) + d::kUserEntryOverhead;
      budget = cost < budget ? budget - cost : 0;
      others.push_back(std::move(entry));
    }
    kept.push_back(std::move(first));
    kept.insert(kept.end(), std::make_move_iterator(others.rbegin()), std::make_move_iterator(others.rend()));
  }
  const std::uint64_t total = found.size() + carried < carried ? std::numeric_limits<std::uint64_t>::max()
                                                               : found.size() + carried;
  nlohmann::json context = nlohmann::json::object();
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& entry : kept) messages.push_back(d::entry_json(entry));
  context["messages"] = std::move(messages);
  context["omittedMessages"] = total > kept.size() ? total - kept.size() : 0;
  if (archive_path) {
    context["archivePath"] = *archive_path;
  } else if (carried_path) {
    context["archivePath"] = *carried_path;
  }
  return context;
}

std::string join_message_texts(const std::vector<repos::MessageRecord>& messages) {
  std::string out;
  auto add = [&out](std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  for (const auto& message : messages) {
    if (!message.content.empty()) add(message.content);
    if (!message.tool_calls) continue;
    for (const auto& call : *message.tool_calls) add(fmt::format("{} {}", call.name, call.arguments));
  }
  return out;
}

repos::MessageRecord prune_discarded_message(const repos::MessageRecord& message) {
  namespace d = compaction_engine_detail;
  repos::MessageRecord out = message;
  if (message.role == "assistant") {
    if (!out.content.empty()) {
      if (text_chars::char_count(out.content) > d::kAssistantKeepChars) {
        out.content = std::string(text_chars::char_prefix(out.content, d::kAssistantKeepChars - 1)) + "…";
      }
      if (!out.content.ends_with(d::kCompressedTail)) out.content += d::kCompressedTail;
    }
    if (out.tool_calls) {
      for (auto& call : *out.tool_calls) {
        const std::size_t chars = text_chars::char_count(call.arguments);
        if (chars <= d::kArgumentKeepChars) continue;
        nlohmann::json compressed = {{"_compressed", fmt::format("{} ({} chars)", call.name, chars)}};
        call.arguments = compressed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
  } else if (message.role == "tool") {
    out.content = std::string(kPrunedToolResultText);
  } else if (message.role == "user" && !out.content.empty()) {
    out.content = shorten_long_user_text(out.content);
  }
  return out;
}

std::string heuristic_digest(const std::vector<repos::MessageRecord>& messages, std::size_t count) {
  namespace d = compaction_engine_detail;
  std::string out(kDigestHeader);
  std::size_t budget = d::kDigestBudget;
  for (std::size_t i = std::min(count, messages.size()); i-- > 0 && budget > 0;) {
    const auto& message = messages[i];
    if (is_synthetic_history_message(message)) continue;
    const std::string_view trimmed = util::trim_unicode(message.content);
    if (trimmed.empty()) continue;
    const std::string_view snippet = text_chars::char_prefix(trimmed, std::min(budget, d::kDigestSnippet));
    out += fmt::format("\n[{}] {}", message.role, snippet);
    const std::size_t used = text_chars::char_count(snippet);
    budget = used >= budget ? 0 : budget - used;
  }
  return out;
}

CompactionOutcome compact_history(CompactionRequest request, const CompactionSettings& settings) {
  namespace d = compaction_engine_detail;
  if (request.cancel.is_cancelled()) return d::skipped(request, "cancelled");
  const std::uint64_t window = settings.context_window;
  if (window == 0) return d::skipped(request, "invalid_token_budget");

  const auto& messages = request.messages;
  const std::size_t keep = std::max<std::size_t>(1, settings.keep_recent);
  std::size_t split = messages.size() < keep ? 0 : messages.size() - keep;
  split = d::protected_split(messages, split);
  if (split == 0) return d::skipped(request, "no_discardable_span");

  std::string summary;
  std::string strategy;
  if (request.checkpoint_text && !util::is_blank(*request.checkpoint_text) && request.checkpoint_covered_through) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].id != *request.checkpoint_covered_through) continue;
      if (i + 1 >= split) {
        summary = *request.checkpoint_text;
        strategy = "checkpoint_rebuild";
      }
      break;
    }
  }

  if (summary.empty()) {
    std::vector<repos::MessageRecord> pruned;
    pruned.reserve(split);
    for (std::size_t i = 0; i < split; ++i) pruned.push_back(prune_discarded_message(messages[i]));
    const std::vector<repos::MessageRecord> discarded(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(split));
    const std::uint64_t before = d::estimate_all(discarded);
    const std::uint64_t after = d::estimate_all(pruned);
    const std::uint64_t saving = before > after ? before - after : 0;
    const bool helped = request.prune_allowed && saving > 0;
    const std::uint64_t left = request.current_tokens > saving ? request.current_tokens - saving : 0;
    // Without a model summariser both the cheap path and the fallback give the digest.
    if (helped && static_cast<double>(left) / static_cast<double>(window) < settings.hard_ratio) {
      strategy = "deterministic_prune";
    } else if (helped && !request.cancel.is_cancelled()) {
      strategy = "heuristic";
    }
    if (!strategy.empty()) summary = heuristic_digest(pruned, pruned.size());
  }

  if (request.cancel.is_cancelled()) return d::skipped(request, "cancelled");
  if (summary.empty()) return d::skipped(request, "summary_unavailable");
  if (messages[split].id.empty()) return d::skipped(request, "missing_first_kept_id");

  CompactView view;
  view.summary = summary;
  view.first_kept_message_id = messages[split].id;
  view.created_at = util::now_unix_ms();
  view.user_context = discarded_user_context(
      std::vector<repos::MessageRecord>(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(split)),
      settings.archive_path);
  std::vector<repos::MessageRecord> compacted = render_compact_view(messages, view);

  CompactionOutcome out;
  out.tokens_before = d::estimate_all(messages);
  out.tokens_after = d::estimate_all(compacted);
  out.reduction = out.tokens_before > out.tokens_after ? out.tokens_before - out.tokens_after : 0;
  out.reduction_bps = out.tokens_before == 0
                          ? 0
                          : static_cast<std::uint32_t>(std::min<std::uint64_t>(10000, out.reduction * 10000 / out.tokens_before));
  out.significant = out.reduction >= 5000 && out.reduction_bps >= 2000;
  const bool unchanged = compacted.size() == messages.size() &&
                         std::equal(compacted.begin(), compacted.end(), messages.begin(), d::same_message);
  if (unchanged) return d::skipped(request, "unchanged");
  if (out.tokens_after >= out.tokens_before) return d::skipped(request, "no_token_reduction");
  if (request.generation == std::numeric_limits<std::uint64_t>::max()) return d::skipped(request, "generation_overflow");

  out.discarded = static_cast<std::uint32_t>(std::min<std::size_t>(split, std::numeric_limits<std::uint32_t>::max()));
  out.discarded_text = join_message_texts(
      std::vector<repos::MessageRecord>(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(split)));
  out.messages = std::move(compacted);
  out.compacted = true;
  out.word = std::move(strategy);
  out.summary = std::move(summary);
  out.view = std::move(view);
  out.generation = request.generation + 1;
  return out;
}

}  // namespace hadrel::agent_core
