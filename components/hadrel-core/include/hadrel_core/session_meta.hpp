// The everyday session operations behind the product commands and the agent
// backend: creating a work session, changing a session's metadata, reading its
// visible messages (whole or page by page) and searching sessions. Each runs
// under one hold of the core connection lock; only the working-directory
// change also takes the session's exclusive guard. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/session_record.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::core {

// Operation label of the guard refusal for a working-directory change.
inline constexpr std::string_view kChangeWorkDirLabel = "修改工作目录";

// Limits of a paged history read.
inline constexpr std::uint32_t kMessagePageMaxLimit = 1000;
inline constexpr std::uint32_t kMessagePageMinFetch = 200;
inline constexpr std::size_t kVisibleHistoryScanLimit = 50'000;
inline constexpr std::string_view kVisibleHistoryScanLimitError = "history-visible-scan-limit";

// Each field optional; an absent field is left unchanged.
struct SessionMetaUpdate {
  std::optional<std::string> title;
  // pinned, archived, group and channel columns, written in one statement.
  repos::SessionFieldsUpdate fields;
  // A text sets the working directory, an empty inner value clears it.
  std::optional<std::optional<std::string>> work_dir;
  std::optional<bool> title_locked;
};

struct MessagePageRequest {
  std::uint32_t limit = 0;  // clamped to 1..kMessagePageMaxLimit
  std::optional<repos::MessagePageCursor> before;
};

// A session in "work" mode, auto-title pending; a database error gives its display text.
std::expected<repos::SessionRecord, std::string> create_work_session(const CoreState& state,
                                                                     std::optional<std::string_view> title,
                                                                     std::optional<std::string_view> work_dir);

// The session after the change, with its legacy origin id; none when it does
// not exist. A working-directory change on a busy session is refused with the
// guard's text before anything is written; a database error returns its text
// and leaves the statements already run applied.
std::expected<std::optional<repos::SessionRecord>, std::string> update_session_meta(const CoreState& state,
                                                                                    std::string_view session_id,
                                                                                    const SessionMetaUpdate& update);

// Without a page request every visible message, oldest first. With one, the
// newest `limit` visible messages before the cursor, oldest first; fails with
// "history-visible-scan-limit" after kVisibleHistoryScanLimit examined
// messages without filling the page.
std::expected<std::vector<repos::MessageRecord>, std::string> get_session_messages(
    const CoreState& state, std::string_view session_id, const std::optional<MessagePageRequest>& page);

// Sessions whose title or a message matches the trimmed query, with their
// match fields; a blank query gives an empty list without touching the store.
std::expected<std::vector<repos::SessionRecord>, std::string> search_sessions(const CoreState& state,
                                                                              std::string_view query);

}  // namespace hadrel::core
