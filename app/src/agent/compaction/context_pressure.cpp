#include <hadrel_lib/agent/compaction/context_pressure.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/compaction/checkpoint_before_compaction.hpp>
#include <hadrel_repos/agent_task_tree.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_compaction {

namespace context_pressure_detail {

constexpr std::size_t kStallMinMessages = 6;
constexpr std::size_t kStallFailureWindow = 10;
constexpr std::size_t kStallFailureCount = 3;
constexpr std::size_t kStallActivityWindow = 8;
constexpr std::size_t kPrefireMinMessages = 15;
constexpr std::int64_t kPrefireIntervalSeconds = 59;

struct PrefireRegistry {
  std::mutex starts_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> starts;  // GUARDED_BY(starts_mutex)
  std::mutex flight_mutex;
  std::map<std::string, bool> in_flight;  // GUARDED_BY(flight_mutex)
};

PrefireRegistry& prefire_registry() {
  static PrefireRegistry registry;
  return registry;
}

std::optional<std::uint8_t> parse_threshold(std::string_view piece) {
  piece = util::trim_ascii(piece);
  if (piece.ends_with('%')) piece.remove_suffix(1);
  piece = util::trim_ascii(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 100) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

bool stall_note_due(const std::string& session_id, const PressureContext& run) {
  const auto& history = *run.history;
  // A short history needs no store read: it never stalls.
  if (!run.store || history.size() < kStallMinMessages) return false;
  std::optional<std::vector<repos::AgentTaskRecord>> tasks;
  if (!run.goal || !*run.goal) return false;
  // The settings document has no goal-stall switch of its own here; it counts as on.
  std::size_t failures = 0;
  for (std::size_t i = history.size() > kStallFailureWindow ? history.size() - kStallFailureWindow : 0; i < history.size(); ++i) {
    if (history[i].role == "tool" && history[i].tool_is_error == std::optional<bool>(true)) ++failures;
  }
  if (failures >= kStallFailureCount) return true;
  {
    core::CoreDbLock lock(*run.store);
    auto listed = repos::list_session_agent_tasks(lock.connection(), session_id, false);
    if (!listed) return false;
    tasks = std::move(*listed);
  }
  const bool open = std::any_of(tasks->begin(), tasks->end(), [](const repos::AgentTaskRecord& task) {
    return task.status == "open" || task.status == "in_progress";
  });
  if (!open) return false;
  const std::size_t from = history.size() > kStallActivityWindow ? history.size() - kStallActivityWindow : 0;
  for (std::size_t i = history.size(); i-- > from;) {
    const auto& message = history[i];
    if (message.role == "tool" &&
        (message.content.find("task") != std::string::npos || message.content.find("T1") != std::string::npos)) {
      return false;
    }
    if (message.role == "assistant" && message.tool_calls) {
      for (const auto& call : *message.tool_calls) {
        if (call.name == "task") return false;
      }
    }
  }
  return true;
}

boost::asio::awaitable<void> run_checkpoint_writer(agent_runtime::SessionCheckpointRequest request) {
  co_await agent_runtime::write_claimed_checkpoint(std::move(request));
}

void trigger_checkpoint(CompactionState& state, const PressureContext& run, std::uint64_t total, std::uint64_t budget) {
  const auto thresholds = checkpoint_thresholds(state.switches.checkpoint_density);
  const std::uint64_t percent = std::min<std::uint64_t>(total * 100 / budget, 255);
  std::optional<std::uint8_t> chosen;
  {
    std::lock_guard lock(state.tracker->mutex);
    if (state.tracker->counter() >= 3) return;
    for (auto it = thresholds.rbegin(); it != thresholds.rend(); ++it) {
      if (percent >= *it && !state.tracker->fired.contains(*it)) {
        chosen = *it;
        break;
      }
    }
  }
  if (!chosen) return;
  if (!agent_runtime::claim_checkpoint_writer(state.session_id)) return;
  {
    std::lock_guard lock(state.tracker->mutex);
    state.tracker->fired.insert(*chosen);
  }
  auto request = checkpoint_writer_request(state, run.cancel);
  auto spawned = state.spawner->spawn("checkpoint-writer", "checkpoint:" + state.session_id, std::nullopt, 0,
                                      run_checkpoint_writer(std::move(request)));
  if (!spawned) {
    agent_runtime::release_checkpoint_writer(state.session_id);
    {
      std::lock_guard lock(state.tracker->mutex);
      state.tracker->fired.erase(*chosen);
    }
    util::write_stderr_line(
        fmt::format("[checkpoint] failed to spawn writer: {}", util::spawn_error_message(spawned.error())));
  }
}

void start_soft_prefire(CompactionState& state, const PressureContext& run) {
  auto reuse_value = util::env_var("HADREL_SOFT_PREFIRE_REUSE");
  const std::string word = reuse_value ? util::ascii_lower(util::trim_ascii(*reuse_value)) : std::string();
  const bool reuse = word == "1" || word == "on" || word == "yes" || word == "true";
  if (!soft_prefire_start_due(state.session_id)) return;
  if (!mark_soft_prefire_in_flight(state.session_id)) return;
  state.soft_prefire(*run.history, reuse, run.cancel);
}

}  // namespace context_pressure_detail

std::vector<std::uint8_t> checkpoint_thresholds(std::string_view density) {
  const std::string_view trimmed = util::trim_unicode(density);
  if (trimmed.empty() || trimmed == "standard" || trimmed == "default") return {40, 60, 80};
  if (trimmed == "dense") return {20, 40, 50, 60, 70, 80};
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i < trimmed.size() && trimmed[i] != ' ' && trimmed[i] != ',' && trimmed[i] != ';') continue;
    if (auto value = context_pressure_detail::parse_threshold(trimmed.substr(start, i - start))) out.push_back(*value);
    start = i + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return {40, 60, 80};
  return out;
}

bool soft_prefire_start_due(const std::string& session_id) {
  auto& registry = context_pressure_detail::prefire_registry();
  std::lock_guard lock(registry.starts_mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = registry.starts.find(session_id);
  if (it != registry.starts.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() <=
          context_pressure_detail::kPrefireIntervalSeconds) {
    return false;
  }
  registry.starts[session_id] = now;
  return true;
}

bool mark_soft_prefire_in_flight(const std::string& session_id) {
  auto& registry = context_pressure_detail::prefire_registry();
  std::lock_guard lock(registry.flight_mutex);
  bool& flag = registry.in_flight[session_id];
  if (flag) return false;
  flag = true;
  return true;
}

void clear_soft_prefire_in_flight(const std::string& session_id) {
  auto& registry = context_pressure_detail::prefire_registry();
  std::lock_guard lock(registry.flight_mutex);
  registry.in_flight.erase(session_id);
}

void context_pressure_actions(CompactionState& state, const PressureContext& run, std::uint64_t total_estimate,
                              PressureVerdict verdict) {
  namespace d = context_pressure_detail;
  if (run.cancel.is_cancelled() || !run.history || !run.notes) return;
  const std::uint64_t budget = state.history_budget;
  const double ratio = budget > 0 ? static_cast<double>(total_estimate) / static_cast<double>(budget) : 0.0;

  if (state.switches.checkpoints && state.spawner && budget > 0 && !state.session_id.empty()) {
    d::trigger_checkpoint(state, run, total_estimate, budget);
  }
  if (d::stall_note_due(state.session_id, run)) run.notes->emplace_back(kGoalStallNote);
  if (verdict == PressureVerdict::soft && state.switches.soft_prefire && state.spawner && state.soft_prefire &&
      run.history->size() >= d::kPrefireMinMessages && !run.cancel.is_cancelled()) {
    d::start_soft_prefire(state, run);
  }

  ContextPressureStatus status;
  if (budget > 0 && state.switches.pressure_notes) {
    if (ratio >= state.hard_ratio) {
      run.notes->emplace_back(kHardPressureNote);
      status = {std::string(kHardPressureNote), true, 1, 0.55, true, 2};
    } else if (ratio >= state.soft_ratio) {
      run.notes->emplace_back(kSoftPressureNote);
      const std::int64_t limit = state.switches.soft_note_limit == 0 ? 1 : state.switches.soft_note_limit;
      status = {std::string(kSoftPressureNote), true, static_cast<std::uint32_t>(std::clamp<std::int64_t>(limit, 1, 2)),
                0.7, false, 1};
    }
  }
  {
    std::lock_guard lock(state.status_mutex);
    state.status = status;
  }
  if (status.note_given) state.pressure_note_given = true;

  if (verdict != PressureVerdict::hard && budget > 0 && std::max(state.hard_ratio - 0.1, 0.0) <= ratio &&
      ratio < state.hard_ratio) {
    run.notes->emplace_back(kNearThresholdNote);
  }
}

}  // namespace hadrel::app::agent_compaction
