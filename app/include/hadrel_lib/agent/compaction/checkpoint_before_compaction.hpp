// Before a compaction the session gets a current checkpoint (`checkpoint.md`),
// so that facts the compaction drops stay recoverable: a current one is
// reused, a background writer is waited for within a limit, or the writer
// runs on the spot. The run's cancellation ends the wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_runtime/checkpoint/checkpoint_writer.hpp>
#include <hadrel_lib/agent/compaction/compaction_state.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::agent_compaction {

enum class CheckpointReadiness : std::uint8_t { current = 0, writer_running = 1, unavailable = 2, cancelled = 3 };

struct EnsureCheckpointInput {
  std::filesystem::path session_dir;
  std::string session_id;
  agent_runtime::SessionCheckpointRequest writer;  // the on-spot writer's arguments
  std::shared_ptr<CheckpointTracker> tracker;
  std::chrono::milliseconds wait_limit{15000};
  util::CancellationToken cancel;
};

boost::asio::awaitable<CheckpointReadiness> ensure_checkpoint(EnsureCheckpointInput input);

// The on-spot writer's arguments for the run.
agent_runtime::SessionCheckpointRequest checkpoint_writer_request(const CompactionState& state,
                                                                  const util::CancellationToken& cancel);

}  // namespace hadrel::app::agent_compaction
