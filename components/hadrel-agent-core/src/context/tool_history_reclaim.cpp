#include <hadrel_agent_core/context/tool_history_reclaim.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/context/session_file_commit.hpp>
#include <hadrel_util/digest.hpp>

namespace hadrel::agent_core {

namespace tool_history_reclaim_detail {

// The archive file a reference names, when it lies inside the folder.
std::optional<std::filesystem::path> contained_archive(const std::filesystem::path& dir, std::string_view ref) {
  std::error_code ec;
  std::filesystem::path candidate(ref);
  if (candidate.is_relative()) candidate = dir / candidate;
  const auto base = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  const auto target = std::filesystem::weakly_canonical(candidate, ec);
  if (ec) return std::nullopt;
  auto [end, _] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (end != base.end() || target == base) return std::nullopt;
  return target;
}

}  // namespace tool_history_reclaim_detail

std::filesystem::path tool_output_archive_dir(const std::filesystem::path& data_root, std::string_view session_id) {
  return data_root / "sessions" / std::string(session_id) / "tool-outputs";
}

ArchiveVerification verify_output_archive(std::string_view text, const std::optional<ArchiveRoot>& root) {
  using Kind = ArchiveVerification::Kind;
  auto receipt = parse_output_receipt(text);
  if (!receipt) return {};
  if (!receipt->full_output_ref) return {Kind::verified, std::nullopt, receipt->original_bytes};
  const ArchiveVerification refused{Kind::unverifiable, std::nullopt, 0};
  if (!root || !receipt->archive_sha256 || !receipt->archive_complete || receipt->original_bytes > kArchiveVerifyLimit) {
    return refused;
  }
  auto file = tool_history_reclaim_detail::contained_archive(tool_output_archive_dir(root->data_root, root->session_id),
                                                             *receipt->full_output_ref);
  if (!file) return refused;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*file, ec);
  if (ec || size != receipt->original_bytes) return refused;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return refused;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return refused;
  const std::string digest = util::sha256_hex(bytes.str());
  if (digest != *receipt->archive_sha256) return refused;
  return {Kind::verified, digest, size};
}

bool identity_matches_archive(const ArchiveVerification& outcome, const PruneFreezeIdentity& identity) {
  using Kind = ArchiveVerification::Kind;
  if (outcome.kind == Kind::unverifiable) return false;
  if (outcome.archive_sha256.has_value() != identity.archive_sha256.has_value()) return false;
  if (outcome.archive_sha256 && *outcome.archive_sha256 != *identity.archive_sha256) return false;
  if (outcome.kind == Kind::verified) return identity.original_bytes == outcome.size;
  return !identity.original_bytes.has_value();
}

std::vector<std::uint64_t> estimate_message_tokens(const std::vector<repos::MessageRecord>& messages) {
  std::vector<std::uint64_t> estimates;
  estimates.reserve(messages.size());
  for (const auto& message : messages) {
    std::uint64_t total = estimate_text_tokens(message.content);
    if (message.tool_calls) {
      for (const auto& call : *message.tool_calls) total += estimate_text_tokens(call.arguments);
    }
    estimates.push_back(total);
  }
  return estimates;
}

namespace {

bool same_argument_texts(const std::vector<std::string>& kept, const repos::MessageRecord& message) {
  const std::size_t count = message.tool_calls ? message.tool_calls->size() : 0;
  if (kept.size() != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (kept[i] != (*message.tool_calls)[i].arguments) return false;
  }
  return true;
}

}  // namespace

std::vector<std::uint64_t> MessageTokenMemo::estimate(const std::vector<repos::MessageRecord>& messages) {
  entries_.resize(messages.size());
  std::vector<std::uint64_t> estimates;
  estimates.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const repos::MessageRecord& message = messages[i];
    Entry& entry = entries_[i];
    if (!entry.counted || entry.content != message.content || !same_argument_texts(entry.arguments, message)) {
      std::uint64_t total = estimate_text_tokens(message.content);
      entry.arguments.clear();
      if (message.tool_calls) {
        for (const auto& call : *message.tool_calls) {
          total += estimate_text_tokens(call.arguments);
          entry.arguments.push_back(call.arguments);
        }
      }
      entry.content = message.content;
      entry.tokens = total;
      entry.counted = true;
    }
    estimates.push_back(entry.tokens);
  }
  return estimates;
}

ReclaimResult reclaim_tool_history(const std::vector<repos::MessageRecord>& messages, std::uint8_t pressure_level,
                                   ReclaimMode mode) {
  ReclaimResult result;
  if (messages.empty() || pressure_level == 0) {
    result.messages = messages;
    return result;
  }
  // Elevated pressure only previews long old results; high pressure also
  // swaps archived ones for their pointer.
  const ProjectionMode pointer = pressure_level >= 2 ? ProjectionMode::on : ProjectionMode::shadow;
  PruneFreezeProjection projected = project_old_tool_outputs(messages, pointer, mode);
  result.messages = std::move(projected.messages);
  result.truncated = projected.previewed;
  result.replaced = projected.pointer_replaced + (mode == ProjectionMode::on ? projected.late_replaced : 0);
  result.tokens_saved = projected.tokens_saved + (mode == ProjectionMode::on ? projected.late_tokens_saved : 0);
  result.candidates = projected.late_replaced;
  result.candidate_tokens = projected.late_tokens_saved;
  return result;
}

std::string prune_freeze_ledger_text(const std::map<std::string, std::string>& replacements,
                                     const std::map<std::string, PruneFreezeIdentity>& identities,
                                     std::uint64_t updated_at) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json reps = nlohmann::ordered_json::object();
  for (const auto& [id, text] : replacements) reps[id] = text;
  nlohmann::ordered_json ids = nlohmann::ordered_json::object();
  for (const auto& [id, identity] : identities) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["sourceSha256"] = identity.source_sha256;
    if (identity.archive_sha256) entry["archiveSha256"] = *identity.archive_sha256;
    entry["toolName"] = identity.tool_name;
    entry["toolIsError"] = identity.tool_is_error ? nlohmann::ordered_json(*identity.tool_is_error) : nullptr;
    entry["messageId"] = identity.message_id;
    if (identity.original_bytes) entry["originalBytes"] = *identity.original_bytes;
    ids[id] = std::move(entry);
  }
  doc["replacements"] = std::move(reps);
  doc["identities"] = std::move(ids);
  doc["updatedAt"] = updated_at;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool write_prune_freeze_ledger(const std::filesystem::path& data_root, std::string_view session_id,
                               const std::map<std::string, std::string>& replacements,
                               const std::map<std::string, PruneFreezeIdentity>& identities, std::uint64_t updated_at) {
  const std::filesystem::path target = prune_freeze_ledger_path(data_root, session_id);
  return commit_session_file(target, ".prune-freeze-", updated_at,
                             prune_freeze_ledger_text(replacements, identities, updated_at))
      .has_value();
}

}  // namespace hadrel::agent_core
