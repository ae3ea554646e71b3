// Moving queued run input into the conversation: the items of one mode that
// are due for the run become user messages of the session and leave the queue
// in one transaction, the drain is journalled, and the shell is told about the
// injected messages and the queue's new state.
//
// Blocks on SQL over the caller's connection (one thread at a time per connection).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <hadrel_types/shared_enums.hpp>

namespace hadrel::db {
class DbConnection;
}
namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kDrainSessionMissing = "sessionId 不能为空";
inline constexpr std::string_view kDrainRunMissing = "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行不存在";

// What the drain reads of the run.
struct RunInputDrainContext {
  std::string session_id;
  std::string run_id;
  bool queued_input = false;      // steer and follow-up drains run only when set
  std::string steer_policy;       // "all" drains every due item, anything else one
  std::string follow_up_policy;
  bool journal_enabled = false;   // the drain is journalled only when both are set
  bool journal_drains = false;
  // New user input arrived (steer and follow-up only); the delivery checks start afresh. Empty: nothing to tell.
  std::function<void()> user_input_arrived;
};

struct RunInputDrained {
  std::uint32_t count = 0;
  types::RunInputMode mode = types::RunInputMode::steer;
};

// The journal kind of a drain of `mode`: "run.steer_drained", ...
std::string_view drain_journal_kind(types::RunInputMode mode) noexcept;

// Drains the due items of `mode`; `now_ms` stamps the injected messages. An
// item changed or removed meanwhile undoes the whole drain (zero items, all
// still queued). Errors are the texts above or the database error's text.
std::expected<RunInputDrained, std::string> drain_run_input(db::DbConnection& conn, agent_runtime::RunEventSink* sink,
                                                            const RunInputDrainContext& run, types::RunInputMode mode,
                                                            std::int64_t now_ms);

}  // namespace hadrel::app::agent_loop
