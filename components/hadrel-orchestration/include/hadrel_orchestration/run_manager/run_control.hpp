// Process-wide registries through which runs are found and stopped by id:
// the run control registry (one cancellation token per live run) and the
// registry of sub-agent runs with their parents. Safe for concurrent use;
// each call holds the registry's lock only for its own lookup.
#pragma once

#include <hadrel_util/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::orchestration {

// Identity of one registration: a later registration of the same run id has
// another marker, so removals of the earlier one leave it alone.
struct RunControlMarker {};
using RunControlMarkerRef = std::shared_ptr<const RunControlMarker>;

// The existing entry's token, or a new entry with a new token.
util::CancellationToken register_run_control(std::string_view run_id);
// Replaces any entry of `run_id` with a new token registered under `marker`.
util::CancellationToken install_run_control(std::string_view run_id, RunControlMarkerRef marker);
bool is_run_registered(std::string_view run_id);
std::optional<RunControlMarkerRef> run_control_marker(std::string_view run_id);
// Cancels the entry's token; an unknown run does nothing.
void cancel_registered_run(std::string_view run_id);
void unregister_run_control(std::string_view run_id);
// Removes the entry only when it is the registration `marker` names.
void unregister_run_control_if(std::string_view run_id, const RunControlMarkerRef& marker);

// Pausing a run: a paused run waits at its next model turn until it is
// resumed or cancelled. Each answer names why a change was refused.
enum class PauseChange { done, no_entry, cancelled, already_paused };
enum class ResumeChange { done, no_entry, not_paused };
PauseChange pause_registered_run(std::string_view run_id);
// Clears the paused flag and wakes every waiter.
ResumeChange resume_registered_run(std::string_view run_id);
bool is_run_paused(std::string_view run_id);
// Clears the paused flag and wakes the waiters without refusing anything (a stop).
void release_paused_run(std::string_view run_id);
// Returns once the run is neither paused nor registered, or its token is cancelled.
boost::asio::awaitable<void> wait_while_paused(std::string run_id);

// Sub-agent runs: each with its parent run and its own token.
void register_sub_agent_run(std::string run_id, std::string parent_run_id, util::CancellationToken token);
void mark_sub_agent_run_finished(std::string_view run_id);
// Cancels every unfinished sub-agent run of `parent_run_id`.
void cancel_child_runs(std::string_view parent_run_id);

}  // namespace hadrel::orchestration
