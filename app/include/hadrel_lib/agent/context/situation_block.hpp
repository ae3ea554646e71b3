// The short texts that steer the next model request besides the provider
// facts: the host language tag and its language, the user's recent wording,
// the previous-turn note, the notices of finished background jobs and the
// localised situation block. Pure except `take_background_job_notices`,
// which clears the notice flags of the process-wide job registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_context {

// ASCII letters, digits, "_" and "-" up to the first other character, at most 24; "und" when empty.
std::string host_language_tag(std::string_view value);

// 0 Simplified Chinese, 1 Traditional Chinese, 2 English, 3 Spanish, 4 Japanese, 5 Korean.
std::uint8_t situation_language_index(std::string_view tag);

// One line of wording: trimmed, line breaks as spaces, at most 160 characters (159 and "…" when longer).
std::string clip_message_line(std::string_view text);

// The last four user-authored messages of the history, oldest first, each clipped.
std::vector<std::string> recent_user_wording(const std::vector<repos::MessageRecord>& history);

// The note on the previous turn: its status when it did not end normally, or
// the office work that has no delivery yet; none otherwise.
std::optional<std::string> previous_turn_note(const std::optional<std::string>& previous_status,
                                              bool outputs_empty, bool office_work_started);

struct SituationInput {
  std::string host_language_tag = "und";
  std::vector<std::string> recent_user_wording;
  std::vector<std::string> output_files;
  std::vector<std::string> loaded_skills;
  std::optional<std::string> previous_turn_note;
  bool write_observed = false;
};

// The situation lines in the tag's language, wrapped as the tagged block "situation".
std::string render_situation_block(const SituationInput& input);

// "后台 job <id> 已结束（exit code <n>）。" with its scope note and the
// job_output hint, once for each job of the session that finished since the last call.
std::vector<std::string> take_background_job_notices(std::string_view session_id);

}  // namespace hadrel::app::agent_context
