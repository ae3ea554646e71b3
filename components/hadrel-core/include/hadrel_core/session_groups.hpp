// The sidebar's session groups and the two small session operations the
// product commands and the agent backend share: listing every session with
// its legacy-history origin, and creating a conversation session.
//
// A session's group lives in its own row (`group_name`, `group_color`); the
// order and colour of each group in `session_group_prefs`. Sessions bound to
// an IM channel never take part in groups. Group names are compared after
// trimming white space; a blank name names no group.
//
// Every operation holds the core connection lock for its whole run and opens
// no transaction: each statement commits on its own, so a failure leaves the
// statements already run in effect. Errors are DbError display texts. Safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/session_record.hpp>

namespace hadrel::core {

// The sort order of a group that has no preference row.
inline constexpr std::int64_t kUnorderedGroupSortOrder = 9999;

struct SessionGroup {
  std::string name;                  // trimmed
  std::optional<std::string> color;
  std::int64_t sort_order = 0;       // "sortOrder"
  std::int64_t session_count = 0;    // "sessionCount"

  bool operator==(const SessionGroup&) const = default;
};

// Groups in preference order (sort order, then name), each with the number of
// its sessions (archived included, channel sessions not); a group seen for the
// first time gets a preference row at the end. A preference row whose
// sessions are gone stays listed with count 0 until dissolved.
std::expected<std::vector<SessionGroup>, std::string> list_session_groups(const CoreState& state);

// Moves every channel-free session of group `from` to `to` (setting the colour
// when a non-empty one is given) and renames the preference row; answers the
// number of sessions changed. A blank name fails with InvalidParameter
// "分组名不能为空".
std::expected<std::uint64_t, std::string> rename_session_group(const CoreState& state, std::string_view from,
                                                               std::string_view to,
                                                               std::optional<std::string_view> color);

// Ungroups every channel-free session of the group and deletes its preference
// row; a blank name changes nothing and answers 0.
std::expected<std::uint64_t, std::string> dissolve_session_group(const CoreState& state, std::string_view name);

// Each named group takes its position in the list (blank entries count but are
// skipped) as sort order; groups not named keep theirs.
std::expected<void, std::string> reorder_session_groups(const CoreState& state, const std::vector<std::string>& names);

// Every session, most recently updated first, with `origin_id` filled for
// sessions imported from legacy history.
std::expected<std::vector<repos::SessionRecord>, std::string> list_sessions_with_origins(const CoreState& state);

// A new session in "conversation" mode.
std::expected<repos::SessionRecord, std::string> create_conversation_session(
    const CoreState& state, std::optional<std::string_view> title, std::optional<std::string_view> work_dir);

}  // namespace hadrel::core
