#include <hadrel_orchestration/run_manager/completion.hpp>

#include "one_shot.hpp"

namespace hadrel::orchestration {
namespace completion_detail {

struct CompletionState : one_shot_detail::OneShot<RunTerminalOutcome> {};

boost::asio::awaitable<std::optional<RunTerminalOutcome>> wait_completion(std::shared_ptr<CompletionState> state) {
  if (!state) co_return std::nullopt;
  co_return co_await state->wait();
}

}  // namespace completion_detail

RunCompletionSender::RunCompletionSender(std::shared_ptr<completion_detail::CompletionState> state)
    : state_(std::move(state)) {}
RunCompletionSender::RunCompletionSender(RunCompletionSender&&) noexcept = default;
RunCompletionSender& RunCompletionSender::operator=(RunCompletionSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close_sender();
    state_ = std::move(other.state_);
  }
  return *this;
}
RunCompletionSender::~RunCompletionSender() {
  if (state_) state_->close_sender();
}

bool RunCompletionSender::send(RunTerminalOutcome outcome) {
  if (!state_) return false;
  auto state = std::move(state_);
  const bool sent = state->send(std::move(outcome));
  if (!sent) state->close_sender();
  return sent;
}

RunCompletionReceiver::RunCompletionReceiver(std::shared_ptr<completion_detail::CompletionState> state)
    : state_(std::move(state)) {}
RunCompletionReceiver::RunCompletionReceiver(RunCompletionReceiver&&) noexcept = default;
RunCompletionReceiver& RunCompletionReceiver::operator=(RunCompletionReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close_receiver();
    state_ = std::move(other.state_);
  }
  return *this;
}
RunCompletionReceiver::~RunCompletionReceiver() {
  if (state_) state_->close_receiver();
}

boost::asio::awaitable<std::optional<RunTerminalOutcome>> RunCompletionReceiver::wait() const {
  return completion_detail::wait_completion(state_);
}

bool RunCompletionReceiver::is_ready() const { return !state_ || state_->ready.is_set(); }

std::optional<RunTerminalOutcome> RunCompletionReceiver::try_take() {
  if (!state_) return std::nullopt;
  return state_->take();
}

RunCompletionChannel make_run_completion() {
  auto state = std::make_shared<completion_detail::CompletionState>();
  return RunCompletionChannel{RunCompletionSender(state), RunCompletionReceiver(state)};
}

}  // namespace hadrel::orchestration
