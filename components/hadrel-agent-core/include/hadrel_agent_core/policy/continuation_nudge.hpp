// The stop decision after a model turn without real tool calls: whether the
// answer stands, or which continuation nudge pushes the model on, each kind
// given a limited number of times per run. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include <hadrel_agent_core/policy/stop_evaluation.hpp>

namespace hadrel::agent_core {

// Trimmed and ASCII-lower-cased "length", "max_tokens" or "max_output_tokens".
bool is_length_stop_reason(std::string_view reason);
// Trimmed, ASCII case-insensitive "incomplete".
bool is_incomplete_stop_reason(std::string_view reason);

// A short plain answer to a question in a run without tool calls: only when
// the completion policy is "confirm_draft", no short-answer nudge was sent,
// no tool was called, the user's turn asks a question and no finish was just
// settled; then 1..240 characters that do not end with a question.
bool is_short_plain_answer(const StopEvaluationInput& input, std::string_view visible);

// Execute-tools when a call other than think, update_todos, todo_write and
// remember is listed (marked calls ignored); continue with the nudge while
// the kind's counter is below its limit (one per kind, two for pending
// work); stop with the kind once it is used up, or with model_stop when the
// answer stands. A just-settled finish without pending work stops with
// optional_finish.
StopDecision evaluate_turn_stop(const StopEvaluationInput& input);

}  // namespace hadrel::agent_core
