// The user's own words kept verbatim before a compaction: `user-context.jsonl`
// in the session's folder, one compact JSON line per chunk of at most 2000
// characters of each user-authored message ({charStart, content, createdAt,
// messageId}). Rewritten whole on every call. Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

inline constexpr std::string_view kUserContextTooLarge = "用户原文档超过 8 MiB，保留原压缩视图及完整会话";

// The written file's path, or the error text.
std::expected<std::filesystem::path, std::string> write_user_context_file(
    const std::filesystem::path& data_root, std::string_view session_id,
    const std::vector<repos::MessageRecord>& messages);

}  // namespace hadrel::agent_core
