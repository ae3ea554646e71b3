// The message tree of a session as the product shows it: the current leaf,
// the messages on its branch and whether the tree forks anywhere; and the
// choice of a new leaf. Each operation runs under one hold of the core lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_core/core_state.hpp>

namespace hadrel::core {

struct SessionBranchState {
  std::optional<std::string> leaf_message_id;
  std::vector<std::string> active_path_ids;  // the leaf's branch, root first
  bool has_fork = false;                     // some parent (or the root level) has two children

  bool operator==(const SessionBranchState&) const = default;
};

inline constexpr std::string_view kMessageMissingText = "消息不存在";
inline constexpr std::string_view kMessageOfOtherSessionText = "消息不属于该会话";
inline constexpr std::string_view kLeafChangedEventType = "session.leaf_changed";

std::expected<SessionBranchState, std::string> get_session_branch(const CoreState& state,
                                                                  std::string_view session_id);

// Makes the message the session's leaf and offers "session.leaf_changed" to
// the run journal (a failed journal write does not fail the change).
std::expected<void, std::string> set_session_leaf(const CoreState& state, std::string_view session_id,
                                                  std::string_view message_id);

}  // namespace hadrel::core
