// The user message that carries a run's goal and what its attachments give
// the run: a check that at least one attachment has readable content, and
// the attachment paths (with shortcut targets) the run may work on.
// Pure apart from reading the file system; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kNoReadableAttachment =
    "收到的附件没有可读内容（空文件或哈希空壳）。请发送原始文件（jpg/png/docx/pdf 等）。";

// The user-authored message with `message_id`, else the last user-authored message; none without one.
const repos::MessageRecord* find_goal_message(const std::vector<repos::MessageRecord>& messages,
                                              const std::optional<std::string>& message_id);

struct AttachmentView {
  std::string label;  // the display name unless blank, else the path
  std::string kind;
  std::int64_t size = 0;
  std::string path;
};
std::vector<AttachmentView> attachment_views(const std::vector<repos::Attachment>& attachments);

// Succeeds on an empty list or at the first readable view; else kNoReadableAttachment.
std::optional<std::string> check_attachments_readable(const std::vector<AttachmentView>& views);

// A path the run may use, or none.
using PathResolver = std::function<std::optional<std::string>(const std::string&)>;

// The goal message's attachment paths, second paths and shortcut targets, each
// once, passed through the run's resolver, later exact duplicates removed.
std::vector<std::string> goal_attachment_paths(const std::vector<repos::MessageRecord>& messages,
                                               const std::optional<std::string>& message_id,
                                               const PathResolver& resolve);

// Skips the leading ids equal to the goal message id; true when another id follows.
bool has_entry_after_goal(const std::vector<std::string>& ids, std::string_view goal_message_id);

}  // namespace hadrel::app::agent_loop
