// The status projection of a background job: turns the job's state changes
// into `background_job_status` run events of the run that started it. States
// at registration and settlement are journaled as "job.status" before they
// are emitted; last-output refreshes are emitted without journaling.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::app::jobs {

enum class PublishedJobState : std::uint8_t { running, exited, killed, unknown };

class JobStatusProjection {
 public:
  // None when the call has no call id.
  static std::shared_ptr<JobStatusProjection> create(const tools_core::ToolContext& context,
                                                     std::uint64_t log_baseline);

  // The log's modification time in epoch milliseconds once it holds more than the baseline.
  std::optional<std::uint64_t> last_output_at_ms(const std::string& log_path) const;
  void publish(std::string_view job_id, PublishedJobState state, std::optional<std::int32_t> exit_code,
               std::optional<std::uint64_t> last_output_at);
  bool matches_run(const tools_core::ToolContext& context) const;
  // Emits an unjournaled running event when the last output time moved forward.
  void refresh(const tools_core::ToolContext& context, std::string_view job_id, const std::string& log_path);

  std::uint64_t last_output_at() const noexcept { return last_output_at_.load(); }

 private:
  JobStatusProjection() = default;
  void raise_last_output(std::uint64_t value) noexcept;

  std::string db_path_;
  std::shared_ptr<agent_runtime::RunEventSink> sink_;
  std::string run_id_;
  std::string session_id_;
  std::string call_id_;
  std::uint64_t generation_ = 0;
  std::uint64_t log_baseline_ = 0;
  std::atomic<std::uint64_t> last_output_at_{0};
};

}  // namespace hadrel::app::jobs
