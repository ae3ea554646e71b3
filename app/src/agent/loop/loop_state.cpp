#include <hadrel_lib/agent/loop/loop_state.hpp>

#include <array>

#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {

LoopFailure not_available(std::string_view what) {
  return LoopFailure::coded(std::string(kNotAvailableCode), std::string(what) + " is not available in this build");
}

std::string_view delivery_kind_word(DeliveryKind kind) noexcept {
  static constexpr std::array<std::string_view, 4> kWords = {"docx", "xlsx", "pptx", "pdf"};
  return kWords[static_cast<std::size_t>(kind)];
}

std::optional<DeliveryKind> delivery_kind_of(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  const std::string ext = util::ascii_lower(path.substr(dot + 1));
  if (ext == "doc" || ext == "docx" || ext == "docm") return DeliveryKind::docx;
  if (ext == "xls" || ext == "xlsx" || ext == "xlsm") return DeliveryKind::xlsx;
  if (ext == "ppt" || ext == "pptx" || ext == "pptm") return DeliveryKind::pptx;
  if (ext == "pdf") return DeliveryKind::pdf;
  return std::nullopt;
}

void TurnRecord::set_last_verdict(std::string word) {
  std::lock_guard guard(verdict_mutex_);
  last_verdict_ = std::move(word);
}
std::optional<std::string> TurnRecord::last_verdict() const {
  std::lock_guard guard(verdict_mutex_);
  return last_verdict_;
}
void TurnRecord::set_summary(TurnSummary summary) {
  std::lock_guard guard(summary_mutex_);
  summary_ = std::move(summary);
}
std::optional<TurnSummary> TurnRecord::summary() const {
  std::lock_guard guard(summary_mutex_);
  return summary_;
}
bool TurnRecord::goal_idle() const {
  std::lock_guard guard(goal_mutex_);
  return goal_idle_;
}
void TurnRecord::set_goal_idle(bool value) {
  std::lock_guard guard(goal_mutex_);
  goal_idle_ = value;
}
bool TurnRecord::idle_claimed() const {
  std::lock_guard guard(claim_mutex_);
  return idle_claimed_;
}
void TurnRecord::set_idle_claimed(bool value) {
  std::lock_guard guard(claim_mutex_);
  idle_claimed_ = value;
}
void TurnRecord::set_continuation(ContinuationSlot slot) {
  std::lock_guard guard(slot_mutex_);
  slot_ = std::move(slot);
}
std::optional<ContinuationSlot> TurnRecord::take_continuation() {
  std::lock_guard guard(slot_mutex_);
  auto taken = std::move(slot_);
  slot_.reset();
  return taken;
}

std::string LoopState::run_id() const { return task ? task->run.run_id : std::string(); }
std::string LoopState::session_id() const { return task ? task->run.session_id : std::string(); }
std::string LoopState::run_mode() const { return task ? task->run.run_mode : std::string(); }
std::shared_ptr<agent_runtime::RunEventSink> LoopState::sink() const { return task ? task->events : nullptr; }
std::vector<std::string>& LoopState::notes() { return task ? task->system_notes : loop_notes; }

boost::asio::awaitable<void> fire_lifecycle_point(LoopState& state, LifecyclePoint point) {
  if (state.services.fire_lifecycle_point) {
    auto firing = state.services.fire_lifecycle_point(point);
    co_await std::move(firing);
    co_return;
  }
  auto firing = poll_lifecycle_hook_point(state.lifecycle, point);
  co_await std::move(firing);
}

}  // namespace hadrel::app::agent_loop
