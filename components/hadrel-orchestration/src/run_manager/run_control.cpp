#include <hadrel_orchestration/run_manager/run_control.hpp>

#include <map>
#include <utility>
#include <mutex>
#include <vector>

namespace hadrel::orchestration {
namespace run_control_detail {

struct ControlEntry {
  util::CancellationToken token;
  RunControlMarkerRef marker;
  bool paused = false;
  // Cancelled to wake the waiters of one pause; a child of the run's token,
  // so a stop wakes them too.
  std::optional<util::CancellationToken> resume_signal;
};

struct ControlRegistry {
  std::mutex mutex;
  std::map<std::string, ControlEntry, std::less<>> entries;  // guarded by mutex
};

// Never destroyed: its tokens may be waited on from a runtime that is gone
// by the time static objects are torn down.
ControlRegistry& control_registry() {
  static ControlRegistry* const registry = new ControlRegistry;
  return *registry;
}

struct SubAgentEntry {
  std::string parent_run_id;
  util::CancellationToken token;
  bool finished = false;
};

struct SubAgentRegistry {
  std::mutex mutex;
  std::map<std::string, SubAgentEntry, std::less<>> entries;  // guarded by mutex
};

SubAgentRegistry& sub_agent_registry() {
  static SubAgentRegistry* const registry = new SubAgentRegistry;
  return *registry;
}

}  // namespace run_control_detail

using run_control_detail::control_registry;
using run_control_detail::sub_agent_registry;

util::CancellationToken register_run_control(std::string_view run_id) {
  auto& r = control_registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.entries.find(run_id); it != r.entries.end()) return it->second.token;
  run_control_detail::ControlEntry entry{util::CancellationToken(), std::make_shared<const RunControlMarker>(), false, std::nullopt};
  auto token = entry.token;
  r.entries.emplace(std::string(run_id), std::move(entry));
  return token;
}

util::CancellationToken install_run_control(std::string_view run_id, RunControlMarkerRef marker) {
  auto& r = control_registry();
  std::lock_guard lock(r.mutex);
  run_control_detail::ControlEntry entry{util::CancellationToken(), std::move(marker), false, std::nullopt};
  auto token = entry.token;
  r.entries.insert_or_assign(std::string(run_id), std::move(entry));
  return token;
}

bool is_run_registered(std::string_view run_id) {
  auto& r = control_registry();
  std::lock_guard lock(r.mutex);
  return r.entries.contains(run_id);
}

std::optional<RunControlMarkerRef> run_control_marker(std::string_view run_id) {
  auto& r = control_registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.entries.find(run_id); it != r.entries.end()) return it->second.marker;
  return std::nullopt;
}

void cancel_registered_run(std::string_view run_id) {
  std::optional<util::CancellationToken> token;
  {
    auto& r = control_registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.entries.find(run_id); it != r.entries.end()) token = it->second.token;
  }
  if (token) token->cancel();
}

// A removed entry wakes whoever still waits for its resume.
static void wake_removed_resume_signal(std::optional<util::CancellationToken> signal) {
  if (signal) signal->cancel();
}

void unregister_run_control(std::string_view run_id) {
  std::optional<util::CancellationToken> signal;
  {
    auto& r = control_registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.entries.find(run_id); it != r.entries.end()) {
      signal = std::move(it->second.resume_signal);
      r.entries.erase(it);
    }
  }
  wake_removed_resume_signal(std::move(signal));
}

void unregister_run_control_if(std::string_view run_id, const RunControlMarkerRef& marker) {
  std::optional<util::CancellationToken> signal;
  {
    auto& r = control_registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.entries.find(run_id); it != r.entries.end() && it->second.marker == marker) {
      signal = std::move(it->second.resume_signal);
      r.entries.erase(it);
    }
  }
  wake_removed_resume_signal(std::move(signal));
}

PauseChange pause_registered_run(std::string_view run_id) {
  auto& r = control_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(run_id);
  if (it == r.entries.end()) return PauseChange::no_entry;
  auto& entry = it->second;
  if (entry.token.is_cancelled()) return PauseChange::cancelled;
  if (std::exchange(entry.paused, true)) return PauseChange::already_paused;
  entry.resume_signal = entry.token.child_token();
  return PauseChange::done;
}

ResumeChange resume_registered_run(std::string_view run_id) {
  std::optional<util::CancellationToken> signal;
  {
    auto& r = control_registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(run_id);
    if (it == r.entries.end()) return ResumeChange::no_entry;
    if (!std::exchange(it->second.paused, false)) return ResumeChange::not_paused;
    signal = std::exchange(it->second.resume_signal, std::nullopt);
  }
  if (signal) signal->cancel();
  return ResumeChange::done;
}

void release_paused_run(std::string_view run_id) { (void)resume_registered_run(run_id); }

bool is_run_paused(std::string_view run_id) {
  auto& r = control_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(run_id);
  return it != r.entries.end() && it->second.paused;
}

boost::asio::awaitable<void> wait_while_paused(std::string run_id) {
  for (;;) {
    std::optional<util::CancellationToken> signal;
    {
      auto& r = control_registry();
      std::lock_guard lock(r.mutex);
      auto it = r.entries.find(run_id);
      if (it == r.entries.end() || !it->second.paused || it->second.token.is_cancelled()) co_return;
      signal = it->second.resume_signal;
    }
    if (!signal) co_return;
    co_await signal->cancelled();
  }
}

void register_sub_agent_run(std::string run_id, std::string parent_run_id, util::CancellationToken token) {
  auto& r = sub_agent_registry();
  std::lock_guard lock(r.mutex);
  r.entries.insert_or_assign(std::move(run_id),
                             run_control_detail::SubAgentEntry{std::move(parent_run_id), std::move(token), false});
}

void mark_sub_agent_run_finished(std::string_view run_id) {
  auto& r = sub_agent_registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.entries.find(run_id); it != r.entries.end()) it->second.finished = true;
}

void cancel_child_runs(std::string_view parent_run_id) {
  std::vector<util::CancellationToken> tokens;
  {
    auto& r = sub_agent_registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, entry] : r.entries) {
      if (entry.parent_run_id == parent_run_id && !entry.finished) tokens.push_back(entry.token);
    }
  }
  for (const auto& token : tokens) token.cancel();
}

}  // namespace hadrel::orchestration
