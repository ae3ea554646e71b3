// Max mode: once a run's model has written a final answer (no tool calls, at
// least 80 characters), one or two further independent answers to the same
// request are sampled, and the best of all of them is kept, chosen by a
// judge model or by a fixed text score. A winning variant replaces the
// answer, withdraws the streamed one (`message_reset` "max_mode") and leaves
// the model a note. At most once per run; the settings are read each time an
// answer qualifies. REQUIRES external synchronization (the run's task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_core/policy/side_call_headers.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_core {
class LlmModelClient;
}

namespace hadrel::app::agent_loop {

struct SampledRequest;

inline constexpr std::size_t kMaxModeMinAnswerChars = 80;
inline constexpr std::size_t kMaxModeJudgeExcerptChars = 1200;
inline constexpr std::string_view kMaxModeJudgeInstruction =
    "你是答复择优裁判。下列候选编号从 1 开始。只输出一个数字（候选编号），不要解释。";

// The stored max-mode settings as they were read.
struct MaxModeSettings {
  bool enabled = false;
  std::uint32_t candidates = 0;
  std::uint32_t parallelism = 0;
  std::string judge;
};

// What the settings mean for one start: the answer count (the main answer
// included), whether the variants run together, and which judge chooses.
struct MaxModePlan {
  std::uint32_t answers = 2;      // 2, or 3 when 3 or more were asked for
  std::uint32_t concurrency = 1;  // 1 for 0, else at most 3
  bool llm_judge = false;         // the word is exactly "llm" in any ASCII case
};
MaxModePlan max_mode_plan(const MaxModeSettings& settings);

// A final answer max mode may improve: no tool calls, not used yet in the run,
// at least 80 characters as written.
bool max_mode_eligible(bool used, const StepCompletion& completion);

// The fixed score of an answer (trimmed): fewer than 40 characters score their
// count minus 80; otherwise characters + 40 per "## " + 2 per line feed + 5
// per "- ", less 100 once for "Max Mode" or "candidate #".
std::int64_t score_answer_text(std::string_view text);

// The ASCII digits of the text, in order.
std::string keep_ascii_digits(std::string_view text);

struct ScoredAnswer {
  std::int64_t score = 0;
  std::string text;
};
// The best of `best` and the candidates after it; a tie goes to the later one.
ScoredAnswer pick_best_answer(const std::vector<std::string>& later, ScoredAnswer best);

// The user message that asks for variant k of n.
std::string answer_variant_prompt(std::uint32_t k, std::uint32_t n);
// The judge's one message: the instruction and the numbered candidates (each
// cut to its first 1200 characters).
std::string max_mode_judge_text(const std::vector<std::string>& candidates);
// The 0-based candidate the judge's reply names; none for no digits, an
// overflowing number, 0 or a number above the count.
std::optional<std::size_t> judge_choice(std::string_view reply, std::size_t count);
// "[Max Mode] 已从 n 路独立候选中择优（并行=p，裁判=word）。"
std::string max_mode_note(std::uint32_t answers, std::uint32_t concurrency, std::string_view judge_word);

// What a variant or judge call needs of the run.
struct MaxModeCalls {
  std::shared_ptr<agent_core::LlmModelClient> client;
  agent_core::ModelSelection selection;
  agent_core::SideCallContext side_call;
  util::CancellationToken cancel;
  std::string run_id;
  std::string session_id;
};

// Variant k of n: the request's messages and the variant prompt, no tools;
// its visible text trimmed (else the completion's own text, trimmed); none
// when the call fails or the text is empty. Reported as "max_mode_candidate".
boost::asio::awaitable<std::optional<std::string>> generate_answer_variant(MaxModeCalls calls,
                                                                           std::vector<llm::LlmMessage> messages,
                                                                           std::uint32_t k, std::uint32_t n);

// The judge's pick among the candidates (0-based); none when the call fails
// or its reply names none. Reported as "max_mode_judge".
boost::asio::awaitable<std::optional<std::size_t>> ask_max_mode_judge(MaxModeCalls calls,
                                                                      std::vector<std::string> candidates);

// Max mode on a sampled completion: settings read from the run's store; may
// replace the completion's text, emit the reset and queue the note.
boost::asio::awaitable<void> run_max_mode(LoopState& state, StepCompletion& completion,
                                          const SampledRequest& request);

}  // namespace hadrel::app::agent_loop
