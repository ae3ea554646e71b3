// Forking a session at a message into a new session: the history up to the
// message (with or without it), the session's goal, working directory, mode,
// execution target, conversation memory, artifacts, context usage, tasks and
// to-do list, all copied in one transaction; then the derived context files.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/session_record.hpp>

namespace hadrel::core {

// Source message id -> id of its copy in the fork.
using ForkMessageIdMap = std::map<std::string, std::string>;

enum class ForkBoundary { inclusive, exclusive };

inline constexpr std::string_view kForkActionWord = "分叉";
inline constexpr std::string_view kForkTitleSuffix = " (分支)";

// Trimmed and ASCII-lower-cased; absent or empty is inclusive. Any other word
// fails with `invalid fork boundary: expected inclusive|exclusive, got
// Some("<text as given>")`.
std::expected<ForkBoundary, std::string> parse_fork_boundary(std::optional<std::string_view> boundary);

// Pairs the source and fork messages at the same position whose created_at,
// role and content agree; keyed by source id.
ForkMessageIdMap fork_message_id_map(const std::vector<repos::MessageRecord>& source,
                                 const std::vector<repos::MessageRecord>& forked);

// The new session's record, or an error text. Failures before the copy is
// committed leave nothing behind; later ones say that the branch exists.
std::expected<repos::SessionRecord, std::string> fork_session(const CoreState& state,
                                                              std::string_view source_session_id,
                                                              std::optional<std::string_view> message_id,
                                                              std::optional<std::string_view> boundary);

}  // namespace hadrel::core
