// The message that states what the user wants from a run: the requested
// message when it is genuine user input, else the newest one that is.
// Messages the system injected as the user (follow-ups, continuations,
// retries, error notes) never count. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_run {

// The trimmed source is one of the injected-turn sources, or is at least ten
// characters long and begins with "run_error:"; false without a source.
bool is_internal_message_source(const std::optional<std::string>& source);

// The goal message among the session's messages in stored order, or none.
const repos::MessageRecord* find_goal_message(const std::optional<std::string>& message_id,
                                              const std::vector<repos::MessageRecord>& messages);

}  // namespace hadrel::app::agent_run
