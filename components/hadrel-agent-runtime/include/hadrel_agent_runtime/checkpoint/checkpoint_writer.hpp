// Brings a session's checkpoint up to date on the spot, for a caller that
// needs it now: one model call (the checkpoint writer) reconciles the
// existing file with the conversation added since, the answer is validated
// and written. Only one writer works on a session at a time (others wait for
// it, at most 90 s); consecutive failures are counted in the caller's health
// record, and from the third on a plain excerpt of the messages is saved
// instead (the degraded save). Never fails otherwise: problems become the
// outcome and "[checkpoint] " lines. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_runtime {

// The caller's count of consecutive failures, saturating. Safe for concurrent use.
class CheckpointWriterHealth {
 public:
  std::uint32_t failures() const;
  // Adds one failure and returns the new count.
  std::uint32_t record_failure();
  void reset();

 private:
  mutable std::mutex mutex_;
  std::uint32_t failures_ = 0;  // GUARDED_BY(mutex_)
};

// True when the count is above 2.
bool checkpoint_failure_limit_reached(const CheckpointWriterHealth& health);

// The writer's model call: the system and user messages in, the reply's text
// or the error's display text out. The caller binds the model selection, the
// client and the extra request headers.
using CheckpointWriterCall =
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string system,
                                                                                   std::string user)>;

struct SessionCheckpointRequest {
  std::string session_id;
  std::filesystem::path session_dir;
  std::string db_path;
  CheckpointWriterCall writer_call;
  std::shared_ptr<CheckpointWriterHealth> health;
  util::CancellationToken cancel;
  std::chrono::milliseconds wait_limit{90000};
  std::chrono::milliseconds poll_interval{50};
  CheckpointDiagnostics diagnostics;  // standard error when empty
};

boost::asio::awaitable<CheckpointOutcome> ensure_session_checkpoint(SessionCheckpointRequest request);

// The background writer of a session whose claim (claim_checkpoint_writer)
// the caller already holds: writes as above and releases the claim when it ends.
boost::asio::awaitable<CheckpointOutcome> write_claimed_checkpoint(SessionCheckpointRequest request);

// The process-wide set of sessions whose writer runs: claim returns false
// when the session is already claimed.
bool claim_checkpoint_writer(const std::string& session_key);
void release_checkpoint_writer(const std::string& session_key);
bool checkpoint_writer_in_flight(const std::string& session_key);

// Polls the set every `poll` until the session's key is gone (true) or
// `limit` has passed (false).
boost::asio::awaitable<bool> wait_for_checkpoint_writer(std::string session_key, std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace hadrel::agent_runtime
