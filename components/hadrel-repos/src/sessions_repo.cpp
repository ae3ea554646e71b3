#include <hadrel_repos/sessions_repo.hpp>

#include <hadrel_repos/artifact_snapshot_files.hpp>
#include <hadrel_repos/artifacts_repo.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "repo_support.hpp"

namespace hadrel::repos {
namespace sessions_repo_detail {

namespace fs = std::filesystem;

constexpr std::int64_t kSnippetBefore = 24;
constexpr std::int64_t kSnippetAfter = 36;
constexpr std::size_t kSnippetUnmatched = 60;
constexpr std::string_view kEllipsis = "…";


// The locale that carries the Unicode case tables; made once, never changed.
locale_t unicode_ctype_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Unicode simple lower-casing, one code point for one, so positions in the
// lower-cased text are positions in the original.
std::u32string lower_unicode(std::u32string text) {
  const locale_t locale = unicode_ctype_locale();
  for (auto& cp : text) {
    if (cp < 0x80) {
      if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    } else if (locale != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
  }
  return text;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : text) util::append_utf8(out, cp);
  return out;
}

// "%" + query with "\", "%" and "_" escaped + "%", for LIKE ... ESCAPE '\'.
std::string like_contains_pattern(std::string_view query) {
  std::string pattern = "%";
  for (const char ch : query) {
    if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  return pattern;
}

struct SearchRow {
  SessionRecord record;
  std::optional<std::string> match_content;
};

db::DbResult<SearchRow> decode_search_row(const db::DbRow& row) {
  SearchRow out;
  HADREL_REPOS_TRY(record, decode_session_row(row));
  out.record = std::move(record);
  SessionRecord& r = out.record;
  HADREL_REPOS_TRY(content, row_get_opt_string_by_name(row, "match_content"));
  HADREL_REPOS_TRY(message_id, row_get_opt_string_by_name(row, "match_message_id"));
  if (content) out.match_content = strip_channel_message_header(*content);
  r.match_message_id = std::move(message_id);
  return out;
}

void append_change(std::string& clauses, db::DbParams& params, const char* clause, const SessionColumnChange& change) {
  if (!change) return;
  if (!clauses.empty()) clauses += ", ";
  clauses += clause;
  params.push_back(*change ? db::DbValue::text(**change) : db::DbValue::null());
}

bool is_drive_prefix(std::string_view id) {
  if (id.size() < 2) return false;
  const char c = id[0];
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && id[1] == ':';
}

bool is_forbidden_id_char(char32_t cp) {
  return cp <= 0x1F || cp == U'/' || cp == U'\\' || (cp >= 0x7F && cp <= 0x9F);
}

// The resolved spelling of a path for containment checks: links and ".."
// resolved where the path exists, lexically below that.
std::string resolved_text(const fs::path& path) { return util::normalize_existing_prefix(path).native(); }

}  // namespace sessions_repo_detail

namespace srd = sessions_repo_detail;

db::DbResult<std::vector<SessionRecord>> list_sessions(db::DbConnection& conn) {
  return repo_support::read_row_list(conn, "SELECT * FROM sessions ORDER BY updated_at DESC", db::DbParams{},
                                     decode_session_row);
}

db::DbResult<std::vector<SessionRecord>> search_sessions(db::DbConnection& conn, std::string_view query) {
  if (query.empty()) return std::vector<SessionRecord>{};
  const std::string pattern = srd::like_contains_pattern(query);
  HADREL_REPOS_TRY(rows, repo_support::read_row_list(
                             conn,
                             "SELECT s.id, s.title, s.created_at, s.updated_at, s.pinned, s.archived, s.group_color, "
                             "s.group_name, s.channel_kind, s.channel_name, s.channel_connector_id, "
                             "s.channel_account_id, s.channel_external_id, s.channel_admission_policy, "
                             "s.channel_reply_policy, s.work_dir, s.title_locked, s.interaction_mode, m.id as "
                             "match_message_id, m.content as match_content, m.role as match_role FROM sessions s "
                             "LEFT JOIN messages m ON m.session_id = s.id AND m.role IN ('user', 'assistant') AND "
                             "m.content LIKE ? ESCAPE '\\' WHERE s.title LIKE ? ESCAPE '\\' OR m.id IS NOT NULL "
                             "ORDER BY s.updated_at DESC",
                             db::db_params(pattern, pattern), srd::decode_search_row));
  const std::u32string lowered_query = srd::lower_unicode(util::code_points(query));
  std::unordered_set<std::string> seen;
  std::vector<SessionRecord> out;
  for (auto& row : rows) {
    if (!seen.insert(row.record.id).second) continue;
    SessionRecord record = std::move(row.record);
    const std::u32string lowered_title = srd::lower_unicode(util::code_points(record.title));
    if (lowered_title.find(lowered_query) != std::u32string::npos) {
      record.match_kind = "title";
    } else if (!row.match_content) {
      record.match_message_id.reset();
    } else {
      record.match_snippet = build_match_snippet(*row.match_content, query);
      record.match_kind = "message";
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::string build_match_snippet(std::string_view content, std::string_view query) {
  const std::u32string chars = util::code_points(content);
  const auto found = srd::lower_unicode(chars).find(srd::lower_unicode(util::code_points(query)));
  const auto n = static_cast<std::int64_t>(chars.size());
  if (found == std::u32string::npos) {
    return srd::encode_utf8(std::u32string_view(chars).substr(0, srd::kSnippetUnmatched));
  }
  const auto k = static_cast<std::int64_t>(found);
  const auto q = static_cast<std::int64_t>(util::code_points(query).size());
  const std::int64_t start = std::min(std::max<std::int64_t>(k - srd::kSnippetBefore, 0), n);
  const std::int64_t end = std::max(std::min(k + q + srd::kSnippetAfter, n), start);
  std::u32string window;
  bool in_space = false;
  for (std::int64_t i = start; i < end; ++i) {
    const char32_t cp = chars[static_cast<std::size_t>(i)];
    if (util::is_unicode_white_space(cp)) {
      if (!in_space) window.push_back(U' ');
      in_space = true;
    } else {
      window.push_back(cp);
      in_space = false;
    }
  }
  std::string out;
  if (k > srd::kSnippetBefore) out += srd::kEllipsis;
  out += srd::encode_utf8(window);
  if (k + q + srd::kSnippetAfter < n) out += srd::kEllipsis;
  return out;
}

db::DbStatus update_session_fields(db::DbConnection& conn, std::string_view session_id,
                                   const SessionFieldsUpdate& update) {
  std::string clauses;
  db::DbParams params;
  const auto flag = [&](const char* clause, const std::optional<bool>& value) {
    if (!value) return;
    if (!clauses.empty()) clauses += ", ";
    clauses += clause;
    params.push_back(db::DbValue::integer(*value ? 1 : 0));
  };
  flag("pinned = ?", update.pinned);
  flag("archived = ?", update.archived);
  srd::append_change(clauses, params, "group_color = ?", update.group_color);
  srd::append_change(clauses, params, "group_name = ?", update.group_name);
  srd::append_change(clauses, params, "channel_kind = ?", update.channel_kind);
  srd::append_change(clauses, params, "channel_name = ?", update.channel_name);
  srd::append_change(clauses, params, "channel_connector_id = ?", update.channel_connector_id);
  srd::append_change(clauses, params, "channel_external_id = ?", update.channel_external_id);
  srd::append_change(clauses, params, "channel_admission_policy = ?", update.channel_admission_policy);
  srd::append_change(clauses, params, "channel_reply_policy = ?", update.channel_reply_policy);
  if (clauses.empty()) return {};
  params.push_back(db::DbValue::integer(util::now_unix_ms()));
  params.push_back(db::DbValue::text(std::string(session_id)));
  // The clauses come from the fixed texts above; every value is bound.
  HADREL_REPOS_CHECK(
      conn.execute_params(fmt::format("UPDATE sessions SET {}, updated_at = ? WHERE id = ?", clauses), std::move(params)));
  return {};
}

db::DbStatus set_session_work_dir(db::DbConnection& conn, std::string_view session_id,
                                  std::optional<std::string_view> work_dir) {
  std::optional<std::string> stored;
  if (work_dir) {
    const std::string_view trimmed = util::trim_unicode(*work_dir);
    if (!trimmed.empty()) stored = std::string(trimmed);
  }
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE sessions SET work_dir = ?, updated_at = ? WHERE id = ?", stored,
                                              util::now_unix_ms(), session_id));
  return {};
}

db::DbStatus rename_session(db::DbConnection& conn, std::string_view session_id, std::string_view title) {
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE sessions SET title = ?, updated_at = ? WHERE id = ?", title,
                                              util::now_unix_ms(), session_id));
  return {};
}

db::DbStatus rename_session_locked(db::DbConnection& conn, std::string_view session_id, std::string_view title) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "UPDATE sessions SET title = ?, updated_at = ?, auto_title_status = 'completed', title_locked = 1 WHERE id = ?",
      title, util::now_unix_ms(), session_id));
  return {};
}

db::DbStatus set_session_title_locked(db::DbConnection& conn, std::string_view session_id, bool locked) {
  const std::string_view sql =
      locked ? "UPDATE sessions SET title_locked = 1, auto_title_status = 'completed', updated_at = ? WHERE id = ?"
             : "UPDATE sessions SET title_locked = 0, updated_at = ? WHERE id = ?";
  HADREL_REPOS_CHECK(conn.execute_cached_with(sql, util::now_unix_ms(), session_id));
  return {};
}

db::DbResult<bool> claim_session_auto_title(db::DbConnection& conn, std::string_view session_id) {
  HADREL_REPOS_TRY(changed, conn.execute_cached_with("UPDATE sessions SET auto_title_status = 'running' WHERE id = ? "
                                                     "AND auto_title_status = 'pending' AND title_locked = 0",
                                                     session_id));
  return changed > 0;
}

db::DbResult<bool> finish_session_auto_title(db::DbConnection& conn, std::string_view session_id,
                                             std::optional<std::string_view> title) {
  if (title) {
    HADREL_REPOS_TRY(changed, conn.execute_cached_with(
                                  "UPDATE sessions SET title = ?, updated_at = ?, auto_title_status = 'completed' "
                                  "WHERE id = ? AND auto_title_status = 'running' AND title_locked = 0",
                                  *title, util::now_unix_ms(), session_id));
    return changed > 0;
  }
  HADREL_REPOS_TRY(changed, conn.execute_cached_with(
                                "UPDATE sessions SET auto_title_status = 'failed' WHERE id = ? AND "
                                "auto_title_status = 'running'",
                                session_id));
  return changed > 0;
}

db::DbResult<std::optional<std::string>> get_session_goal(db::DbConnection& conn, std::string_view session_id) {
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT goal FROM sessions WHERE id = ?",
                                              {db::DbValue::text(std::string(session_id))}));
  if (!row) return std::optional<std::string>{};
  HADREL_REPOS_TRY(goal, row->get_opt_string(0));
  if (!goal || util::is_blank(*goal)) return std::optional<std::string>{};
  return goal;
}

db::DbStatus set_session_goal(db::DbConnection& conn, std::string_view session_id,
                              std::optional<std::string_view> goal) {
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE sessions SET goal = ? WHERE id = ?", goal, session_id));
  return {};
}

db::DbStatus set_session_checkpoint_cursor(db::DbConnection& conn, std::string_view session_id,
                                           std::string_view message_id) {
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE sessions SET checkpoint_cursor = ? WHERE id = ?", message_id,
                                              session_id));
  return {};
}

db::DbStatus clear_dangling_session_cursors(db::DbConnection& conn, std::string_view session_id) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "UPDATE sessions SET kb_ingest_cursor = NULL WHERE id = ? AND kb_ingest_cursor IS NOT NULL AND "
      "kb_ingest_cursor NOT IN (SELECT id FROM messages WHERE session_id = ?)",
      session_id, session_id));
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "UPDATE sessions SET checkpoint_cursor = NULL WHERE id = ? AND checkpoint_cursor IS NOT NULL AND "
      "checkpoint_cursor NOT IN (SELECT id FROM messages WHERE session_id = ?)",
      session_id, session_id));
  return {};
}

db::DbStatus set_session_channel_account(db::DbConnection& conn, std::string_view session_id,
                                         std::string_view account_id) {
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE sessions SET channel_account_id = ?, updated_at = ? WHERE id = ?",
                                              account_id, util::now_unix_ms(), session_id));
  return {};
}

db::DbResult<std::optional<SessionExecutionTarget>> get_session_execution_target(db::DbConnection& conn,
                                                                                 std::string_view session_id) {
  HADREL_REPOS_TRY(row, conn.query_row_cached(
                            "SELECT session_id, target_id, bound_at FROM session_execution_targets WHERE session_id = ?",
                            {db::DbValue::text(std::string(session_id))}));
  if (!row) return std::optional<SessionExecutionTarget>{};
  HADREL_REPOS_TRY(sid, row_get_string_by_name(*row, "session_id"));
  HADREL_REPOS_TRY(tid, row_get_string_by_name(*row, "target_id"));
  HADREL_REPOS_TRY(bound_at, row_get_i64_by_name(*row, "bound_at"));
  return std::optional<SessionExecutionTarget>{SessionExecutionTarget{std::move(sid), std::move(tid), bound_at}};
}

db::DbResult<ExecutionTargetBindOutcome> bind_session_execution_target(db::DbConnection& conn,
                                                                       std::string_view session_id,
                                                                       std::string_view target_id,
                                                                       std::int64_t bound_at) {
  const std::string_view trimmed = util::trim_unicode(target_id);
  if (session_id.empty() || trimmed.empty() || trimmed.size() != target_id.size() || bound_at < 0) {
    return std::unexpected(db::DbError::invalid_parameter("invalid_execution_target_binding"));
  }
  HADREL_REPOS_TRY(inserted, conn.execute_cached_with(
                                 "INSERT INTO session_execution_targets (session_id, target_id, bound_at) SELECT id, "
                                 "?, ? FROM sessions WHERE id = ? ON CONFLICT(session_id) DO NOTHING",
                                 target_id, bound_at, session_id));
  HADREL_REPOS_TRY(stored, get_session_execution_target(conn, session_id));
  ExecutionTargetBindOutcome outcome;
  if (!stored) return outcome;
  if (stored->target_id != target_id) {
    outcome.status = ExecutionTargetBindStatus::conflict;
  } else {
    outcome.status = inserted == 1 ? ExecutionTargetBindStatus::bound : ExecutionTargetBindStatus::already_bound;
  }
  outcome.binding = std::move(stored);
  return outcome;
}

db::DbResult<std::size_t> copy_session_artifacts_for_fork(db::DbConnection& conn, std::string_view source_session_id,
                                                          std::string_view new_session_id, std::int64_t cutoff_ms) {
  HADREL_REPOS_TRY(artifacts, list_session_artifacts(conn, source_session_id));
  std::size_t copied = 0;
  for (auto& artifact : artifacts) {
    if (artifact.created_at > cutoff_ms) continue;
    artifact.id.clear();
    artifact.session_id = std::string(new_session_id);
    HADREL_REPOS_CHECK(upsert_artifact_unversioned(conn, std::move(artifact)));
    ++copied;
  }
  return copied;
}

db::DbResult<SessionRecord> require_forked_session(std::optional<SessionRecord> session) {
  if (!session) return std::unexpected(db::DbError::invalid_parameter("fork 后会话读取失败"));
  return std::move(*session);
}

db::DbStatus validate_session_id(std::string_view id) {
  const auto invalid = [] { return std::unexpected(db::DbError::invalid_parameter("invalid-session-id")); };
  if (util::is_blank(id) || id == "." || id == "..") return invalid();
  const std::u32string chars = util::code_points(id);
  if (std::any_of(chars.begin(), chars.end(), srd::is_forbidden_id_char)) return invalid();
  if (srd::is_drive_prefix(id)) return invalid();
  if (chars.back() == U' ' || chars.back() == U'.') return invalid();
  return {};
}

util::IoResult<void> collect_path_under_root(std::vector<std::filesystem::path>& out,
                                             const std::filesystem::path& root, const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return std::unexpected(util::IoError::from_error_code(ec));
  }
  // A root spelled through a link still contains what lies under its target.
  std::filesystem::path resolved_root = std::filesystem::canonical(root, ec);
  if (ec) resolved_root = root;
  if (path_has_prefix(canonical, resolved_root)) out.push_back(std::move(canonical));
  return {};
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (path.native() == root.native()) return true;
  return util::path_within(srd::resolved_text(path), srd::resolved_text(root));
}

std::vector<SessionChannelTarget> list_session_channel_targets(const std::vector<SessionRecord>& sessions) {
  std::vector<SessionChannelTarget> out;
  for (const auto& s : sessions) {
    if (!s.channel_connector_id || !s.channel_account_id || !s.channel_external_id) continue;
    const std::string_view connector = util::trim_unicode(*s.channel_connector_id);
    const std::string_view account = util::trim_unicode(*s.channel_account_id);
    const std::string_view external = util::trim_unicode(*s.channel_external_id);
    if (connector.empty() || account.empty() || external.empty()) continue;
    const bool known = std::any_of(out.begin(), out.end(), [&](const SessionChannelTarget& t) {
      return t.connector_id == connector && t.account_id == account && t.external_id == external;
    });
    if (known) continue;
    out.push_back({std::string(connector), std::string(account), std::string(external), s.channel_reply_policy});
  }
  return out;
}

std::optional<SessionChannelTarget> sole_session_channel_target(const std::vector<SessionRecord>& sessions) {
  auto targets = list_session_channel_targets(sessions);
  if (targets.size() != 1) return std::nullopt;
  return std::move(targets.front());
}

}  // namespace hadrel::repos
