#include <hadrel_lib/agent/loop/max_mode.hpp>

#include <chrono>
#include <limits>
#include <mutex>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_core/telemetry/llm_generation.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/loop/model_error_policy.hpp>
#include <hadrel_lib/agent/loop/sample_failure.hpp>
#include <hadrel_lib/agent/run/llm_stream.hpp>
#include <hadrel_lib/agent/run/run_telemetry.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_loop {
namespace max_mode_detail {

constexpr std::uint32_t kMaxConcurrency = 3;
constexpr std::size_t kShortAnswerChars = 40;

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The first `limit` characters (Unicode scalar values) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The visible text of a streamed call; items may arrive on the client's thread.
struct TextBuffer {
  std::mutex mutex;
  std::string text;
};

llm::LlmEventSink collect_text(std::shared_ptr<TextBuffer> buffer) {
  return [buffer = std::move(buffer)](llm::LlmStreamEvent item) {
    if (const auto* delta = std::get_if<llm::TextDelta>(&item)) {
      std::lock_guard guard(buffer->mutex);
      buffer->text += delta->text;
    }
  };
}

// Side-call headers: the asynchronous form, else the synchronous one.
boost::asio::awaitable<llm::HeaderList> side_call_headers(const MaxModeCalls& calls) {
  auto preparing = agent_core::prepare_side_call_headers(calls.selection, calls.side_call);
  auto prepared = co_await std::move(preparing);
  if (prepared) co_return std::move(*prepared);
  co_return agent_core::prepare_side_call_headers_sync(calls.selection, calls.side_call);
}

struct CallReply {
  agent_core::ModelCallResult result;
  std::string streamed;
  std::uint64_t latency_ms = 0;
};

boost::asio::awaitable<CallReply> call_model(const MaxModeCalls& calls, std::vector<llm::LlmMessage> messages,
                                             llm::LlmCallPurpose purpose) {
  const auto start = std::chrono::steady_clock::now();
  agent_core::ModelCompletionRequest request;
  request.selection = calls.selection;
  request.messages = std::move(messages);
  request.cancel = calls.cancel;
  request.purpose = purpose;
  {
    auto preparing = side_call_headers(calls);
    request.headers = co_await std::move(preparing);
  }
  auto buffer = std::make_shared<TextBuffer>();
  CallReply reply{std::unexpected(agent_core::classified_call_error(std::nullopt, "max mode has no model client")), {}, 0};
  if (calls.client) {
    auto calling = calls.client->complete(std::move(request), collect_text(buffer));
    reply.result = co_await std::move(calling);
  }
  reply.latency_ms = elapsed_ms(start);
  {
    std::lock_guard guard(buffer->mutex);
    reply.streamed = std::move(buffer->text);
  }
  co_return reply;
}

agent_core::LlmGenerationRecord generation_of(const MaxModeCalls& calls, std::string name, const CallReply& reply) {
  agent_core::LlmGenerationRecord record;
  record.name = std::move(name);
  record.run_id = calls.run_id;
  record.session_id = calls.session_id;
  record.provider_id = calls.selection.provider_id;
  record.model_id = calls.selection.model_id;
  record.latency_ms = reply.latency_ms;
  if (reply.result && !reply.result->usage.empty()) record.usage = reply.result->usage;
  return record;
}

// Hands the report over with the call's output, or its error when it failed.
void report_call(agent_core::LlmGenerationRecord record, const CallReply& reply, std::optional<std::string> output) {
  if (!reply.result) {
    record.error = reply.result.error().message;
    record.status = "error";
  } else {
    record.output = std::move(output);
  }
  agent_core::record_llm_generation(std::move(record));
}

void replace_answer(LoopState& state, StepCompletion& completion, std::string chosen, const MaxModePlan& plan,
                    const MaxModeSettings& settings) {
  if (auto sink = state.sink()) agent_run::emit_message_reset(*sink, state.run_id(), agent_run::kResetMaxMode);
  completion.text = chosen;
  completion.raw_text = std::move(chosen);
  state.notes().push_back(max_mode_note(plan.answers, plan.concurrency, settings.judge));
  agent_core::RuntimeObservation observation;
  observation.first_id = state.run_id();
  observation.second_id = state.session_id();
  observation.kind = "max_mode";
  observation.payload = {{"candidates", plan.answers}, {"parallelism", plan.concurrency}, {"judge", settings.judge}};
  agent_core::dispatch_runtime_observation(std::move(observation));
}

}  // namespace max_mode_detail

MaxModePlan max_mode_plan(const MaxModeSettings& settings) {
  MaxModePlan plan;
  plan.answers = settings.candidates >= 3 ? 3 : 2;
  plan.concurrency = settings.parallelism == 0 ? 1 : std::min(settings.parallelism, max_mode_detail::kMaxConcurrency);
  plan.llm_judge = settings.judge.size() == 3 && util::ascii_lower(settings.judge) == "llm";
  return plan;
}

bool max_mode_eligible(bool used, const StepCompletion& completion) {
  return !used && completion.tool_calls.empty() && util::char_count(completion.text) >= kMaxModeMinAnswerChars;
}

std::int64_t score_answer_text(std::string_view text) {
  namespace d = max_mode_detail;
  const std::string_view trimmed = util::trim_unicode(text);
  const auto chars = static_cast<std::int64_t>(util::char_count(trimmed));
  if (chars < static_cast<std::int64_t>(d::kShortAnswerChars)) return chars - 80;
  std::int64_t score = chars + 40 * static_cast<std::int64_t>(d::count_of(trimmed, "## ")) +
                       2 * static_cast<std::int64_t>(d::count_of(trimmed, "\n")) +
                       5 * static_cast<std::int64_t>(d::count_of(trimmed, "- "));
  if (trimmed.find("Max Mode") != std::string_view::npos || trimmed.find("candidate #") != std::string_view::npos) {
    score -= 100;
  }
  return score;
}

std::string keep_ascii_digits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

ScoredAnswer pick_best_answer(const std::vector<std::string>& later, ScoredAnswer best) {
  for (const auto& text : later) {
    const std::int64_t score = score_answer_text(text);
    if (score >= best.score) best = ScoredAnswer{score, text};
  }
  return best;
}

std::string answer_variant_prompt(std::uint32_t k, std::uint32_t n) {
  return fmt::format("【独立作答变体 #{}/{}】请直接给出完整、结构化、可交付的最终答复（不要提及变体编号）。", k, n);
}

std::string max_mode_judge_text(const std::vector<std::string>& candidates) {
  std::string text(kMaxModeJudgeInstruction);
  text += "\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    text += fmt::format("\n--- 候选 {} ---\n", i + 1);
    text += max_mode_detail::first_chars(candidates[i], kMaxModeJudgeExcerptChars);
    text += "\n";
  }
  return text;
}

std::optional<std::size_t> judge_choice(std::string_view reply, std::size_t count) {
  const std::string digits = keep_ascii_digits(reply);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (number == 0 || number > count) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

std::string max_mode_note(std::uint32_t answers, std::uint32_t concurrency, std::string_view judge_word) {
  return fmt::format("[Max Mode] 已从 {} 路独立候选中择优（并行={}，裁判={}）。", answers, concurrency, judge_word);
}

boost::asio::awaitable<std::optional<std::string>> generate_answer_variant(MaxModeCalls calls,
                                                                           std::vector<llm::LlmMessage> messages,
                                                                           std::uint32_t k, std::uint32_t n) {
  namespace d = max_mode_detail;
  messages.push_back(llm::llm_message_new("user", answer_variant_prompt(k, n)));
  auto calling = d::call_model(calls, std::move(messages), llm::LlmCallPurpose::answer);
  d::CallReply reply = co_await std::move(calling);

  agent_core::LlmGenerationRecord record = d::generation_of(calls, "max_mode_candidate", reply);
  record.label = fmt::format("max_mode candidate {}/{}", k, n);
  record.metadata["candidate"] = k;
  record.metadata["of"] = n;
  std::string text;
  if (reply.result) {
    text = std::string(util::trim_unicode(reply.streamed));
    if (text.empty()) text = std::string(util::trim_unicode(reply.result->text));
  }
  d::report_call(std::move(record), reply, text);
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

boost::asio::awaitable<std::optional<std::size_t>> ask_max_mode_judge(MaxModeCalls calls,
                                                                      std::vector<std::string> candidates) {
  namespace d = max_mode_detail;
  const std::size_t count = candidates.size();
  std::vector<llm::LlmMessage> messages{llm::llm_message_new("user", max_mode_judge_text(candidates))};
  auto calling = d::call_model(calls, std::move(messages), llm::LlmCallPurpose::verification);
  d::CallReply reply = co_await std::move(calling);

  agent_core::LlmGenerationRecord record = d::generation_of(calls, "max_mode_judge", reply);
  const std::uint64_t hash = agent_run::prompt_text_hash(kMaxModeJudgeInstruction);
  record.prompt = fmt::format("{:016x}/{}", hash, kMaxModeJudgeInstruction.size());
  record.prompt_hash = hash;
  record.metadata["candidates"] = count;
  std::string text;
  if (reply.result) text = reply.streamed.empty() ? reply.result->text : reply.streamed;
  d::report_call(std::move(record), reply, text);
  if (!reply.result) co_return std::nullopt;
  co_return judge_choice(text, count);
}

boost::asio::awaitable<void> run_max_mode(LoopState& state, StepCompletion& completion,
                                          const SampledRequest& request) {
  namespace d = max_mode_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  if (!state.task || !max_mode_eligible(state.sample.max_mode_used, completion)) co_return;
  const std::optional<MaxModeSettings> settings = read_max_mode_settings(state.task->store);
  if (!settings || !settings->enabled) co_return;
  state.sample.max_mode_used = true;
  const MaxModePlan plan = max_mode_plan(*settings);

  MaxModeCalls calls;
  calls.client = state.model_call.services.client;
  calls.selection = request.selection;
  calls.side_call = state.model_call.services.side_call;
  calls.cancel = state.task->cancel;
  calls.run_id = state.run_id();
  calls.session_id = state.session_id();
  const std::vector<llm::LlmMessage> messages = request.messages ? *request.messages : std::vector<llm::LlmMessage>{};

  std::vector<std::string> candidates{completion.text};
  const std::uint32_t variants = plan.answers - 1;
  if (plan.concurrency >= 2 && variants == 2) {
    // Both calls are polled together inside this task; results are taken in variant order.
    auto both = generate_answer_variant(calls, messages, 1, plan.answers) &&
                generate_answer_variant(calls, messages, 2, plan.answers);
    auto [first, second] = co_await std::move(both);
    if (first) candidates.push_back(std::move(*first));
    if (second) candidates.push_back(std::move(*second));
  } else if (plan.concurrency >= 2) {
    auto generating = generate_answer_variant(calls, messages, 1, plan.answers);
    if (auto variant = co_await std::move(generating)) candidates.push_back(std::move(*variant));
  } else {
    for (std::uint32_t k = 1; k <= variants; ++k) {
      if (calls.cancel.is_cancelled()) break;
      auto generating = generate_answer_variant(calls, messages, k, plan.answers);
      auto variant = co_await std::move(generating);
      if (variant) candidates.push_back(std::move(*variant));
    }
  }

  std::optional<std::string> chosen;
  if (plan.llm_judge && candidates.size() >= 2) {
    auto judging = ask_max_mode_judge(calls, candidates);
    if (auto pick = co_await std::move(judging)) chosen = candidates[*pick];
  }
  if (!chosen) {
    const std::vector<std::string> later(candidates.begin() + 1, candidates.end());
    chosen = pick_best_answer(later, ScoredAnswer{score_answer_text(candidates.front()), candidates.front()}).text;
  }
  if (*chosen == completion.text) co_return;
  d::replace_answer(state, completion, std::move(*chosen), plan, *settings);
}

}  // namespace hadrel::app::agent_loop

#pragma GCC diagnostic pop
