#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_agent_core/tools_policy/argument_repair.hpp>
#include <hadrel_lib/agent/run/permission_decision.hpp>
#include <hadrel_lib/agent/run/tool_call_classification.hpp>
#include <hadrel_lib/agent/run/tool_exec.hpp>
#include <hadrel_util/cancel_race.hpp>

namespace hadrel::app::agent_run {
namespace parallel_detail {

namespace asio = boost::asio;
using Completion = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, ExecutionResult)>;

tools_core::ToolOutput parse_failure_output(std::string message) {
  tools_core::ToolOutput output = tools_core::tool_output_error(std::move(message));
  output.error_class = tools_core::ToolErrorClass::schema;
  return output;
}

asio::awaitable<ExecutionResult> ready(std::shared_ptr<ExecutionResult> result) { co_return std::move(*result); }

// One job: its arguments, then the authorised execution.
asio::awaitable<ExecutionResult> run_job(const RegularTaskState& state, std::shared_ptr<ParallelJob> job) {
  auto arguments = parse_tool_arguments(job->call.name, job->call.arguments);
  if (!arguments) {
    return ready(std::make_shared<ExecutionResult>(parse_failure_output(std::move(arguments.error()))));
  }
  return execute_authorized(state, AuthorizedCall{job->tool, std::move(*arguments), std::move(job->context),
                                                  job->call.id, job->call.name, job->request_key});
}

asio::awaitable<void> run_job_into(const RegularTaskState& state, std::shared_ptr<ParallelJob> job,
                                   std::size_t position, std::shared_ptr<Completion> done) {
  ExecutionResult result;
  try {
    auto task = run_job(state, std::move(job));
    result = co_await std::move(task);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) co_return;
    result = tools_core::tool_output_error(error.what());
  }
  done->try_send(boost::system::error_code{}, position, std::move(result));
}

// Cancels the jobs still running when the executor is dropped.
struct RunningJobs {
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  ~RunningJobs() {
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  }
};

using Finished = std::tuple<boost::system::error_code, std::size_t, ExecutionResult>;

asio::awaitable<std::optional<ExecutionResult>> grace_wait(std::shared_ptr<Completion> done,
                                                           std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto receive = done->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::use_awaitable);
  auto race = std::move(receive) || std::move(expired);
  (void)co_await std::move(race);
  co_return std::nullopt;
}

asio::awaitable<std::variant<std::monostate, Finished>> first_of(std::shared_ptr<Completion> done,
                                                                  const util::CancellationToken& cancel) {
  auto receive = done->async_receive(asio::as_tuple(asio::use_awaitable));
  auto race = util::race_cancellation(cancel, std::move(receive));
  auto ended = co_await std::move(race);
  if (ended.index() == 0) co_return std::monostate{};
  co_return std::get<1>(std::move(ended));
}

// Hands the execution's result to the channel. A named function: a lambda
// coroutine has no linkage, which unity builds warn about in the frame holding it.
asio::awaitable<void> relay_execution(asio::awaitable<ExecutionResult> work, std::shared_ptr<Completion> channel) {
  ExecutionResult result = co_await std::move(work);
  channel->try_send(boost::system::error_code{}, 0, std::move(result));
}

// Hands every outcome of the batch to the channel, in job order.
asio::awaitable<void> relay_batch(asio::awaitable<std::vector<ExecutionResult>> work, std::shared_ptr<Completion> channel) {
  std::vector<ExecutionResult> results = co_await std::move(work);
  for (std::size_t i = 0; i < results.size(); ++i) channel->try_send(boost::system::error_code{}, i, std::move(results[i]));
}

}  // namespace parallel_detail

std::expected<nlohmann::json, std::string> parse_tool_arguments(std::string_view tool_name,
                                                                std::string_view argument_text) {
  auto repaired = agent_core::repair_tool_call_arguments(tool_name, argument_text);
  if (!repaired) return std::unexpected(std::string(kArgumentParsePrefix) + repaired.error());
  return std::move(*repaired);
}

boost::asio::awaitable<bool> parallel_precheck(const RegularTaskState& state, tools_core::ToolHandle tool,
                                               const llm::LlmToolCall& call) {
  const RunRecord& run = state.run;
  (void)tool->definition();
  if (auto hook = match_tool_hook(state.tool_hooks, "before", call.name, call.arguments)) {
    if (hook->decision == "deny") co_return false;
    if (hook->decision == "approve" && run.unattended) co_return false;
  }
  auto arguments = agent_core::repair_tool_arguments(call.arguments);
  if (!arguments) co_return false;
  auto context = clone_tool_context(state.base_context, call.id);
  auto asked = tool->permission_profile(*arguments, context);
  auto profile = co_await std::move(asked);
  if (!profile) co_return false;
  const CallPermission permission = call_permission(*profile);
  if (!permission.parallel_safe || !permission.read_only || permission.approval_required || permission.risk_tier >= 2) {
    co_return false;
  }
  if (run.unattended_without_approval() && !permission.unattended_exemption &&
      !(permission.access_flag && run.unattended_policy == UnattendedPolicy::dont_ask)) {
    co_return false;
  }
  DecisionInputs inputs;
  inputs.policy_needs_approval = policy_needs_approval(state, permission);
  inputs.session_grant = state.session_grants.contains(permission.permission_key);
  auto lookup = lookup_stored_rule(state, permission.permission_key);
  inputs.stored_rule = co_await std::move(lookup);
  co_return combined_permission_decision(inputs) == PermissionVerdict::allow;
}

boost::asio::awaitable<std::vector<ExecutionResult>> run_parallel_batch(const RegularTaskState& state,
                                                                        std::vector<ParallelJob> jobs,
                                                                        std::size_t limit) {
  using namespace parallel_detail;
  limit = std::max<std::size_t>(limit, 1);
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Completion>(executor, jobs.size());
  RunningJobs running;
  std::vector<ExecutionResult> handed_out;
  std::map<std::size_t, ExecutionResult> waiting;  // finished ahead of their turn
  std::size_t started = 0;
  while (handed_out.size() < jobs.size()) {
    // Started but not handed out counts against the limit, finished or not.
    while (started < jobs.size() && started - handed_out.size() < limit) {
      running.signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(executor,
                     run_job_into(state, std::make_shared<ParallelJob>(std::move(jobs[started])), started, done),
                     asio::bind_cancellation_slot(running.signals.back()->slot(), asio::detached));
      ++started;
    }
    auto [ec, position, result] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    waiting.emplace(position, std::move(result));
    while (!waiting.empty() && waiting.begin()->first == handed_out.size()) {
      handed_out.push_back(std::move(waiting.begin()->second));
      waiting.erase(waiting.begin());
    }
  }
  co_return handed_out;
}

boost::asio::awaitable<std::optional<ExecutionResult>> race_execution(const util::CancellationToken& cancel,
                                                                     boost::asio::awaitable<ExecutionResult> execution,
                                                                     std::chrono::milliseconds grace) {
  using namespace parallel_detail;
  // A call whose run is already cancelled does not start.
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Completion>(executor, 1);
  RunningJobs running;
  running.signals.push_back(std::make_unique<asio::cancellation_signal>());
  asio::co_spawn(executor, relay_execution(std::move(execution), done),
                 asio::bind_cancellation_slot(running.signals.back()->slot(), asio::detached));
  auto first = first_of(done, cancel);
  auto ended = co_await std::move(first);
  if (auto* finished = std::get_if<Finished>(&ended)) co_return std::move(std::get<2>(*finished));
  // Cancelled: the execution may finish within the grace; its result is not used.
  auto waiting = grace_wait(done, grace);
  co_await std::move(waiting);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<ExecutionResult>>> race_parallel_batch(const RegularTaskState& state,
                                                                                       std::vector<ParallelJob> jobs,
                                                                                       std::size_t limit,
                                                                                       std::chrono::milliseconds grace) {
  using namespace parallel_detail;
  if (state.cancel.is_cancelled()) co_return std::nullopt;
  const std::size_t count = jobs.size();
  if (count == 0) co_return std::vector<ExecutionResult>{};
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Completion>(executor, count);
  RunningJobs running;
  running.signals.push_back(std::make_unique<asio::cancellation_signal>());
  asio::co_spawn(executor, relay_batch(run_parallel_batch(state, std::move(jobs), limit), done),
                 asio::bind_cancellation_slot(running.signals.back()->slot(), asio::detached));
  auto first = first_of(done, state.cancel);
  auto ended = co_await std::move(first);
  auto* finished = std::get_if<Finished>(&ended);
  if (finished == nullptr) {
    // Cancelled: the batch may finish within the grace; its outcomes are not used.
    auto waiting = grace_wait(done, grace);
    co_await std::move(waiting);
    co_return std::nullopt;
  }
  // The relay sends every outcome at once, so the rest are already waiting in the channel.
  std::vector<ExecutionResult> results;
  results.push_back(std::move(std::get<2>(*finished)));
  while (results.size() < count) {
    auto [ec, position, result] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)position;
    results.push_back(std::move(result));
  }
  co_return results;
}

}  // namespace hadrel::app::agent_run
