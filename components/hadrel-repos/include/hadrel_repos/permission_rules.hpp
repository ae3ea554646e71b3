// Permission rules (`permission_rules`): standing "allow"/"deny" decisions for
// tool name patterns, everywhere (plain key) or within one scope (scoped key
// "@s/<scope>/<pattern>"). The newest matching rule decides.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call that takes a
// connection blocks on SQL on the calling thread: asynchronous callers run
// them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// The prefix of a scoped rule key.
inline constexpr std::string_view kScopedPermissionRulePrefix = "@s/";
// Length of a rule's id.
inline constexpr std::size_t kPermissionRuleIdLength = 8;

// A stored rule key split into its scope (absent for a plain key) and name pattern.
struct PermissionRuleKey {
  std::optional<std::string> scope{};
  std::string pattern{};

  bool operator==(const PermissionRuleKey&) const = default;
};

// "@s/" + non-empty scope + "/" + non-empty pattern is scoped (the scope ends at
// the first "/" after the prefix); every other text is a plain pattern. Pure.
PermissionRuleKey parse_permission_rule_key(std::string_view key);

// "*" matches any run of characters (none included); every other byte matches
// itself. No escapes. Pure.
bool permission_pattern_matches(std::string_view tool_name, std::string_view pattern) noexcept;

// A stored rule as lookups match it: its parsed key and its action.
struct StoredPermissionRule {
  PermissionRuleKey key{};
  std::string action{};

  bool operator==(const StoredPermissionRule&) const = default;
};

// Every rule, oldest first (by created_at); rows whose key or action is not text are skipped.
db::DbResult<std::vector<StoredPermissionRule>> read_permission_rules(db::DbConnection& conn);

// The action of the newest of `rules` (oldest first) matching the tool name: a
// plain rule by its pattern, a scoped rule only when its scope equals `scope`
// byte for byte. Absent when none matches. Pure.
std::optional<std::string> match_permission_action(const std::vector<StoredPermissionRule>& rules,
                                                   std::string_view tool_name, std::string_view scope);

// match_permission_action over the rules read now.
db::DbResult<std::optional<std::string>> find_permission_action(db::DbConnection& conn, std::string_view tool_name,
                                                                std::string_view scope);

// Inserts the rule, or replaces the action of the rule with the same key; in
// both cases the rule becomes the newest one (its created_at is the current
// time, raised past every stored created_at when the clock has not moved on).
// A replaced rule keeps its id. The action is stored as given. Writers on the
// core's connection note the change there, so runs drop the rules they hold.
db::DbStatus save_permission_rule(db::DbConnection& conn, std::string_view rule_key, std::string_view action);

// save_permission_rule with the key "@s/" + scope + "/" + pattern, unvalidated.
db::DbStatus save_scoped_permission_rule(db::DbConnection& conn, std::string_view scope,
                                         std::string_view tool_name_pattern, std::string_view action);

}  // namespace hadrel::repos
