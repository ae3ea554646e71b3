#include <hadrel_repos/permission_rules.hpp>

#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>

#include <fmt/format.h>

#include <vector>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace permission_rules_detail {

// The "*"-separated pieces of a pattern, empty ones kept.
std::vector<std::string_view> pattern_pieces(std::string_view pattern) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      return pieces;
    }
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
}

bool rule_matches(const PermissionRuleKey& key, std::string_view tool_name, std::string_view scope) {
  if (key.scope && *key.scope != scope) return false;
  return permission_pattern_matches(tool_name, key.pattern);
}

}  // namespace permission_rules_detail

PermissionRuleKey parse_permission_rule_key(std::string_view key) {
  if (key.starts_with(kScopedPermissionRulePrefix)) {
    const std::string_view rest = key.substr(kScopedPermissionRulePrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size()) {
      return PermissionRuleKey{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
    }
  }
  return PermissionRuleKey{std::nullopt, std::string(key)};
}

bool permission_pattern_matches(std::string_view tool_name, std::string_view pattern) noexcept {
  if (pattern.find('*') == std::string_view::npos) return tool_name == pattern;
  std::vector<std::string_view> pieces;
  try {
    pieces = permission_rules_detail::pattern_pieces(pattern);
  } catch (...) {
    return false;  // allocation failure: match nothing rather than everything
  }
  std::size_t pos = 0;
  const std::size_t last = pieces.size() - 1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    if (i == 0) {
      if (!tool_name.starts_with(piece)) return false;
      pos = piece.size();
    } else if (i == last) {
      if (tool_name.size() - pos < piece.size() || !tool_name.ends_with(piece)) return false;
    } else {
      const std::size_t found = tool_name.find(piece, pos);
      if (found == std::string_view::npos) return false;
      pos = found + piece.size();
    }
  }
  return true;
}

db::DbResult<std::vector<StoredPermissionRule>> read_permission_rules(db::DbConnection& conn) {
  HADREL_REPOS_TRY(statement, conn.prepare_cached("SELECT tool, action FROM permission_rules ORDER BY created_at ASC"));
  HADREL_REPOS_CHECK(statement->query({}));
  std::vector<StoredPermissionRule> rules;
  for (;;) {
    HADREL_REPOS_TRY(row, statement->next_row());
    if (!row) break;
    auto key = row->get_string(0);
    auto action = row->get_string(1);
    if (!key || !action) continue;  // unreadable rows never decide
    rules.push_back(StoredPermissionRule{parse_permission_rule_key(*key), std::move(*action)});
  }
  return rules;
}

std::optional<std::string> match_permission_action(const std::vector<StoredPermissionRule>& rules,
                                                   std::string_view tool_name, std::string_view scope) {
  // The newest matching rule decides: looked for from the newest end.
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
    if (permission_rules_detail::rule_matches(rule->key, tool_name, scope)) return rule->action;
  }
  return std::nullopt;
}

db::DbResult<std::optional<std::string>> find_permission_action(db::DbConnection& conn, std::string_view tool_name,
                                                                std::string_view scope) {
  HADREL_REPOS_TRY(rules, read_permission_rules(conn));
  return match_permission_action(rules, tool_name, scope);
}

db::DbStatus save_permission_rule(db::DbConnection& conn, std::string_view rule_key, std::string_view action) {
  // created_at is raised past the newest stored rule so that a save within the
  // same millisecond as an earlier one still orders after it.
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO permission_rules (id, tool, action, created_at) "
      "VALUES (?, ?, ?, MAX(?, COALESCE((SELECT MAX(created_at) + 1 FROM permission_rules), 0))) "
      "ON CONFLICT(tool) DO UPDATE SET action = excluded.action, created_at = excluded.created_at",
      util::generate_nanoid(util::kNanoidAlphabet, kPermissionRuleIdLength), rule_key, action,
      util::now_unix_ms()));
  return {};
}

db::DbStatus save_scoped_permission_rule(db::DbConnection& conn, std::string_view scope,
                                         std::string_view tool_name_pattern, std::string_view action) {
  return save_permission_rule(conn, fmt::format("{}{}/{}", kScopedPermissionRulePrefix, scope, tool_name_pattern),
                              action);
}

}  // namespace hadrel::repos
