#include <hadrel_lib/agent/run/approval_wait.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_agent_core/budget/wait_time_registry.hpp>
#include <hadrel_agent_runtime/run_event.hpp>

namespace hadrel::app::agent_run {
namespace approval_wait_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Raced {
  enum class End : std::uint8_t { cancelled, answered, closed, timed_out } end = End::timed_out;
  agent_runtime::ApprovalDecision decision;
};

// The cancellation first, then the answer, then the deadline.
asio::awaitable<Raced> race_answer(agent_runtime::ReplyReceiver<agent_runtime::ApprovalDecision>& receiver,
                                   const util::CancellationToken& cancel, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  Raced raced;
  if (cancel.is_cancelled()) {
    raced.end = Raced::End::cancelled;
    co_return raced;
  }
  if (auto ready = receiver.try_take()) {
    raced.end = Raced::End::answered;
    raced.decision = *ready;
    co_return raced;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto cancelled = cancel.cancelled();
  auto answer = receiver.receive();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto race = std::move(cancelled) || std::move(answer) || std::move(expired);
  auto ended = co_await std::move(race);
  switch (ended.index()) {
    case 0:
      raced.end = Raced::End::cancelled;
      break;
    case 1: {
      auto decision = std::get<1>(std::move(ended));
      if (decision) {
        raced.end = Raced::End::answered;
        raced.decision = *decision;
      } else {
        raced.end = Raced::End::closed;
      }
      break;
    }
    default:
      raced.end = Raced::End::timed_out;
  }
  co_return raced;
}

// The delivery, then nothing: only the wait may end the pair.
asio::awaitable<void> deliver_then_park(std::function<asio::awaitable<void>()> delivery) {
  try {
    auto task = delivery();
    co_await std::move(task);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  asio::steady_timer park(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await park.async_wait(asio::use_awaitable);
}

asio::awaitable<Raced> race_with_delivery(agent_runtime::ReplyReceiver<agent_runtime::ApprovalDecision>& receiver,
                                          const util::CancellationToken& cancel, Clock::time_point deadline,
                                          std::function<asio::awaitable<void>()> delivery) {
  using namespace asio::experimental::awaitable_operators;
  auto wait = race_answer(receiver, cancel, deadline);
  auto deliver = deliver_then_park(std::move(delivery));
  auto race = std::move(wait) || std::move(deliver);
  auto ended = co_await std::move(race);
  co_return std::get<0>(std::move(ended));
}

// Removes the registration when the wait ends or is dropped, unless a newer
// request with the same id took its place.
struct EntryGuard {
  std::string request_id;
  std::uint64_t generation = 0;
  std::function<void(std::string_view)> record_stage;
  bool finished = false;
  ~EntryGuard() {
    agent_runtime::remove_pending_approval_if(request_id, generation);
    if (!finished && record_stage) record_stage("future_dropped");
  }
};

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

agent_runtime::PermissionOutcome outcome_word(ApprovalResolution resolution) {
  switch (resolution) {
    case ApprovalResolution::approved:
      return agent_runtime::PermissionOutcome::approved;
    case ApprovalResolution::timed_out:
      return agent_runtime::PermissionOutcome::timed_out;
    case ApprovalResolution::cancelled:
      return agent_runtime::PermissionOutcome::cancelled;
    case ApprovalResolution::denied:
      break;
  }
  return agent_runtime::PermissionOutcome::denied;
}

agent_runtime::PermissionRequestEvent request_event(const agent_runtime::ApprovalRequest& request) {
  agent_runtime::PermissionRequestEvent event;
  event.run_id = request.run_id;
  event.request_id = request.request_id;
  event.tool = request.tool;
  event.description = request.description;
  event.kind = request.kind;
  event.risk_tier = request.risk_tier;
  event.permission_scope = request.permission_scope;
  if (request.metadata) {
    auto metadata = nlohmann::json::parse(*request.metadata, nullptr, false);
    if (!metadata.is_discarded()) event.metadata = std::move(metadata);
  }
  return event;
}

ApprovalAnswer answer_of(const Raced& raced) {
  ApprovalAnswer answer;
  switch (raced.end) {
    case Raced::End::cancelled:
      answer.aborted = true;
      answer.resolution = ApprovalResolution::cancelled;
      break;
    case Raced::End::answered:
      answer.approved = raced.decision.allowed && !raced.decision.withdrawn;
      answer.remember_always = raced.decision.remember_always;
      answer.remember_session = raced.decision.session_wide;
      answer.timed_out = raced.decision.timed_out;
      answer.aborted = raced.decision.withdrawn;
      answer.resolution = answer.aborted    ? ApprovalResolution::cancelled
                          : answer.approved ? ApprovalResolution::approved
                                            : ApprovalResolution::denied;
      break;
    case Raced::End::closed:
      answer.resolution = ApprovalResolution::denied;
      break;
    case Raced::End::timed_out:
      answer.timed_out = true;
      answer.resolution = ApprovalResolution::timed_out;
      break;
  }
  return answer;
}

std::string_view resolution_stage(ApprovalResolution resolution) {
  switch (resolution) {
    case ApprovalResolution::approved:
      return "approved";
    case ApprovalResolution::denied:
      return "denied";
    case ApprovalResolution::timed_out:
      return "approval_timed_out";
    case ApprovalResolution::cancelled:
      break;
  }
  return "approval_cancelled";
}

// Everything between the answer and the readmission: the registry entry, the
// observation, the wait-time total and `permission_resolved`.
ApprovalAnswer settle(const RegularTaskState& state, const ApprovalWait& wait, const EntryGuard& guard,
                      const Raced& raced, Clock::time_point start) {
  ApprovalAnswer answer = answer_of(raced);
  agent_runtime::remove_pending_approval_if(guard.request_id, guard.generation);
  if (wait.record_stage) wait.record_stage(resolution_stage(answer.resolution));
  answer.wait_ms = elapsed_ms(start);
  if (answer.wait_ms > 0) {
    agent_core::add_wait_time(agent_core::WaitKind::approval, wait.request.session_id, answer.wait_ms);
  }
  agent_runtime::PermissionResolvedEvent resolved;
  resolved.run_id = wait.request.run_id;
  resolved.request_id = guard.request_id;
  resolved.approved = answer.approved;
  resolved.wait_ms = answer.wait_ms;
  resolved.session_id = wait.request.session_id;
  resolved.outcome = outcome_word(answer.resolution);
  state.events->emit(std::move(resolved));
  return answer;
}

asio::awaitable<Raced> race_for_answer(const RegularTaskState& state, const ApprovalWait& wait,
                                       agent_runtime::ReplyReceiver<agent_runtime::ApprovalDecision>& receiver,
                                       Clock::time_point deadline) {
  if (wait.channel_delivery) {
    auto task = race_with_delivery(receiver, state.cancel, deadline, wait.channel_delivery);
    co_return co_await std::move(task);
  }
  auto task = race_answer(receiver, state.cancel, deadline);
  co_return co_await std::move(task);
}

asio::awaitable<ApprovalAnswer> wait_flow(const RegularTaskState& state, std::shared_ptr<ApprovalWait> wait,
                                          ApprovalWaitTimeouts timeouts) {
  const Clock::time_point start = Clock::now();
  auto event = request_event(wait->request);
  // The registry keeps its own copy of the request; ours stays for the answer's events.
  auto handle = agent_runtime::register_pending_approval(wait->request, state.cancel);
  EntryGuard guard{wait->request.request_id, handle.generation, wait->record_stage};
  state.events->emit(std::move(event));
  if (wait->record_stage) wait->record_stage("approval_registered");

  const auto timeout = wait->interactive_approval ? timeouts.interactive : timeouts.normal;
  const bool released = state.admission && state.admission->release_permit();
  auto racing = race_for_answer(state, *wait, handle.receiver, start + timeout);
  const Raced raced = co_await std::move(racing);
  ApprovalAnswer answer = settle(state, *wait, guard, raced, start);
  if (released) {
    auto task = state.admission->reacquire_permit();
    co_await std::move(task);
  }
  if (wait->record_stage) wait->record_stage("readmitted");
  guard.finished = true;
  co_return answer;
}

}  // namespace approval_wait_detail

boost::asio::awaitable<ApprovalAnswer> await_approval(const RegularTaskState& state, ApprovalWait wait,
                                                      ApprovalWaitTimeouts timeouts) {
  return approval_wait_detail::wait_flow(state, std::make_shared<ApprovalWait>(std::move(wait)), timeouts);
}

}  // namespace hadrel::app::agent_run
