// What the stored assistant message of a completed response says: a short
// streamed answer gives way to the summary of a `finish` call (a long one, or
// one naming an existing file of the run's work directory, stays), and the
// text of a response that calls a real tool, or carries nothing for the
// user, is not stored. Pure apart from existence checks of named files;
// thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::app::agent_run {

// The summary that replaces the answer, or none to keep the answer.
std::optional<std::string> reconcile_final_answer(const std::vector<llm::LlmToolCall>& calls, std::string_view answer,
                                                  const std::filesystem::path& work_dir);

// Non-content text, or a call to a tool other than leave, think, ask_user and finish.
bool has_substantive_action(const std::vector<llm::LlmToolCall>& calls, std::string_view text);

// Empties `text` when the response has a substantive action, and `reasoning`
// when it holds no meaningful character.
void scrub_turn_text(std::string& text, const std::vector<llm::LlmToolCall>& calls, std::string& reasoning);

}  // namespace hadrel::app::agent_run
