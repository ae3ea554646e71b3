// The session record as the repositories hand it out, and its JSON form for
// the desktop shell. Plain values; thread-compatible.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

inline constexpr std::string_view kInteractionModeWork = "work";
inline constexpr std::string_view kInteractionModeConversation = "conversation";

// One `sessions` row. The columns auto_title_status, kb_ingest_cursor,
// checkpoint_cursor and goal are read by the operations that need them.
struct SessionRecord {
  std::string id;
  std::optional<std::string> origin_id;  // no column; set by other components
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool pinned = false;
  bool archived = false;
  std::optional<std::string> group_color;
  std::optional<std::string> group_name;
  std::optional<std::string> channel_kind;
  std::optional<std::string> channel_name;
  std::optional<std::string> channel_connector_id;
  std::optional<std::string> channel_account_id;
  std::optional<std::string> channel_external_id;
  std::optional<std::string> channel_admission_policy;
  std::optional<std::string> channel_reply_policy;
  std::optional<std::string> work_dir;
  std::optional<std::string> match_snippet;     // no column; set by the session search
  std::optional<std::string> match_kind;        // no column
  std::optional<std::string> match_message_id;  // no column
  bool title_locked = false;
  std::string interaction_mode{kInteractionModeWork};

  bool operator==(const SessionRecord&) const = default;
};

// "conversation" when the trimmed text is exactly that word; "work" otherwise.
std::string normalize_interaction_mode(std::optional<std::string_view> mode);

// camelCase keys in field order; absent optionals are left out.
nlohmann::ordered_json session_record_to_json(const SessionRecord& record);

}  // namespace hadrel::repos
