// Small operations with which the sampling step prepares a run's history and
// request: hints and turn messages of the history, redacted UI input removed
// from earlier act_ui calls, argument overrides, the office format command,
// a bounded recent-key list, attachment names, kinds and images. Pure apart
// from the state each one is handed; thread-safe where it says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::app::agent_loop {

inline constexpr std::size_t kRecentKeyLimit = 64;

// Scanning from the newest backwards, the hints of the first user-authored message that carries some.
std::optional<repos::RunHints> newest_user_message_hints(const std::vector<repos::MessageRecord>& messages);

// "%Y-%m-%d".
std::string format_calendar_date(std::chrono::year_month_day date);

// Removes the redacted markers ("<redacted..." strings of more than eight
// bytes, or arrays holding one) under "text", "value", "key", "keys" and
// "shortcut" of every action of every act_ui call; other calls untouched.
void strip_redacted_ui_inputs(std::vector<repos::MessageRecord>& messages);

// Replaces the argument text of every tool call whose id has an override.
void apply_tool_argument_overrides(std::vector<repos::MessageRecord>& messages,
                                   const std::vector<std::pair<std::string, std::string>>& overrides);

// The formats an explicit office command asked for in the newest user message.
struct OfficeFormatState {
  std::optional<std::string> key;
  std::vector<std::string> formats;  // "docx", "xlsx", "pptx", "pdf"
};
// A new key resets the state; "/pptx-standard" followed by another word adds "pptx".
void note_office_format_command(OfficeFormatState& state, std::string_view key, std::string_view text);

// A bounded list of recent keys. Safe for concurrent use.
class RecentKeys {
 public:
  // False when the key is listed; otherwise drops the oldest at the limit, appends it and answers true.
  bool remember(std::string key, std::size_t limit = kRecentKeyLimit);

 private:
  std::mutex mutex_;
  std::deque<std::string> keys_;
};

// The file-name part of each attachment's path, else of its name; attachments without one are skipped.
std::vector<std::string> attachment_file_names(const std::vector<repos::Attachment>& attachments);
std::vector<std::string> attachment_kinds(const std::vector<repos::Attachment>& attachments);

// Kind "image" (any ASCII case) or a png, jpg, jpeg, webp or gif extension of path or name.
bool is_image_attachment(const repos::Attachment& attachment);
std::vector<const repos::Attachment*> collect_image_attachments(const std::vector<repos::Attachment>* first,
                                                                const std::vector<repos::Attachment>* second = nullptr,
                                                                const std::vector<repos::Attachment>* third = nullptr);

// Scanning from the end, the newest user-authored message.
const repos::MessageRecord* newest_user_message(const std::vector<repos::MessageRecord>& messages);

// The run's input message when it is user-authored, not blank and not of an
// internal source; else the newest message with those properties.
const repos::MessageRecord* turn_user_message(const std::optional<std::string>& input_message_id,
                                              const std::vector<repos::MessageRecord>& messages);

// {"messageId", "text" (trimmed), "source" (the run's source word), "mode",
//  "messageSource" (or null)} of the turn's user message; none without one.
std::optional<nlohmann::ordered_json> user_prompt_payload(const std::optional<std::string>& input_message_id,
                                                          const std::vector<repos::MessageRecord>& messages,
                                                          types::RunSource source, std::string_view run_mode);

}  // namespace hadrel::app::agent_loop
