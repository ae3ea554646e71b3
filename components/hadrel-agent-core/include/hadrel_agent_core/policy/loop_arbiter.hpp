// The loop arbiter: an independent model judgement of whether a run that a
// cheap local guard suspects of looping should stop. It only answers
// stop (true) or continue (false) to its caller; any failure of the
// judgement — a model error, an unreadable reply — counts as continue, so a
// broken or slow judge never ends a legitimate long task. Each judgement is
// reported as generation "loop_arbiter". Stateless; safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>

namespace hadrel::agent_core {

enum class LoopSuspicion : std::uint8_t { circuit_repeat = 0, budget_stalled = 1, post_compaction = 2, soft_doom = 3 };

// "circuit_repeat", "budget_stalled", "post_compaction", "soft_doom".
std::string_view loop_suspicion_word(LoopSuspicion suspicion) noexcept;

inline constexpr std::size_t kLoopTaskExcerptChars = 800;
inline constexpr std::size_t kLoopRecentCallsChars = 2000;

// One case put before the judge.
struct LoopJudgeCase {
  LoopSuspicion suspicion = LoopSuspicion::soft_doom;
  std::string task_excerpt;  // what the user asked for
  std::string recent_calls;  // the latest calls and their outcomes
  std::shared_ptr<LlmModelClient> client;
  ModelSelection selection;
  llm::HeaderList headers;
  std::string run_id;
  std::string session_id;
  util::CancellationToken cancel;
  std::function<std::chrono::steady_clock::time_point()> now;  // default: the steady clock
};

// The judge's system prompt (fourteen lines, each ending in a line feed).
std::string_view loop_judge_prompt() noexcept;

// The judge's user message for a case (texts cut to 800 and 2000 characters).
std::string loop_judge_user_message(LoopSuspicion suspicion, std::string_view task_excerpt,
                                    std::string_view recent_calls);

// True when the reply's slice from its first "{" to its last "}" is a JSON
// object whose "decision" is "stop", "halt", "abort" or "no" (ASCII case ignored).
bool parse_loop_decision(std::string_view reply);

// True: stop. False: continue (also on every failure).
boost::asio::awaitable<bool> judge_loop(LoopJudgeCase judge_case);

}  // namespace hadrel::agent_core
