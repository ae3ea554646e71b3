#include <hadrel_repos/run_feedback.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace run_feedback_detail {

constexpr std::string_view kSelectFeedback =
    "SELECT run_id, session_id, message_id, positive, reason_ids_json, comment, created_at, updated_at "
    "FROM run_feedback";

// Anything but a JSON array of strings reads as no reasons.
std::vector<std::string> parse_reason_ids(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace run_feedback_detail

db::DbResult<RunFeedbackRecord> decode_run_feedback_row(const db::DbRow& row) {
  HADREL_REPOS_TRY(reasons_text, row.get_string(4));
  RunFeedbackRecord r;
  r.reason_ids = run_feedback_detail::parse_reason_ids(reasons_text);
  HADREL_REPOS_TRY(run_id, row.get_string(0));
  HADREL_REPOS_TRY(session_id, row.get_string(1));
  HADREL_REPOS_TRY(message_id, row.get_opt_string(2));
  HADREL_REPOS_TRY(positive, row.get_i64(3));
  HADREL_REPOS_TRY(comment, row.get_opt_string(5));
  HADREL_REPOS_TRY(created_at, row.get_i64(6));
  HADREL_REPOS_TRY(updated_at, row.get_i64(7));
  r.run_id = std::move(run_id);
  r.session_id = std::move(session_id);
  r.message_id = std::move(message_id);
  r.positive = positive != 0;
  r.comment = std::move(comment);
  r.created_at = created_at;
  r.updated_at = updated_at;
  return r;
}

db::DbResult<std::vector<RunFeedbackRecord>> list_session_run_feedback(db::DbConnection& conn,
                                                                       std::string_view session_id) {
  return repo_support::read_row_list(
      conn, fmt::format("{} WHERE session_id = ? ORDER BY updated_at ASC", run_feedback_detail::kSelectFeedback),
      db::db_params(session_id), decode_run_feedback_row);
}

db::DbResult<std::optional<RunFeedbackRecord>> get_run_feedback(db::DbConnection& conn, std::string_view run_id) {
  return repo_support::read_single_row(
      conn, fmt::format("{} WHERE run_id = ?", run_feedback_detail::kSelectFeedback), db::db_params(run_id),
      decode_run_feedback_row);
}

db::DbResult<std::optional<ChannelAutoReplyPayload>> get_channel_auto_reply_action(db::DbConnection& conn,
                                                                                   std::string_view run_id) {
  HADREL_REPOS_TRY(params, db::db_params(run_id, kChannelAutoReplyActionKind, kChannelAutoReplyActionKind));
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT payload_json FROM run_completion_actions "
                                              "WHERE run_id = ? AND kind = ? AND action_key = ?",
                                              std::move(params)));
  if (!row) return std::optional<ChannelAutoReplyPayload>{};
  HADREL_REPOS_TRY(text, row->get_string(0));
  HADREL_REPOS_TRY(payload, decode_channel_auto_reply_payload(text));
  return std::optional<ChannelAutoReplyPayload>{std::move(payload)};
}

}  // namespace hadrel::repos
