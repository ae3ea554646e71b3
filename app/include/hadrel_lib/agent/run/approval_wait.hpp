// The approval wait: a built `permission_request` is registered and
// published, the run gives its admission permit back while it waits for the
// user's answer, the run's cancellation or the time-out (1 minute, 10
// minutes for approvals asked through the run's IM channel), then
// `permission_resolved` goes out and the run takes a permit again before it
// goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

struct ApprovalWait {
  agent_runtime::ApprovalRequest request;  // the registry record, with the request id of 12 characters
  std::string call_id;
  bool interactive_approval = false;
  // Shows the request in the run's IM channel; runs beside the wait and never decides.
  std::function<boost::asio::awaitable<void>()> channel_delivery;
  // The operation observation of a run_command call, if it has one.
  std::function<void(std::string_view stage)> record_stage;
};

enum class ApprovalResolution : std::uint8_t { approved = 0, denied = 1, timed_out = 2, cancelled = 3 };

struct ApprovalAnswer {
  bool approved = false;
  bool remember_always = false;
  bool remember_session = false;
  bool timed_out = false;
  bool aborted = false;
  ApprovalResolution resolution = ApprovalResolution::denied;
  std::uint64_t wait_ms = 0;
};

struct ApprovalWaitTimeouts {
  std::chrono::milliseconds normal = std::chrono::minutes(1);
  std::chrono::milliseconds interactive = std::chrono::minutes(10);
};

boost::asio::awaitable<ApprovalAnswer> await_approval(const RegularTaskState& state, ApprovalWait wait,
                                                      ApprovalWaitTimeouts timeouts = {});

}  // namespace hadrel::app::agent_run
