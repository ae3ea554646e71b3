// The duplicate task guard: a run start registers a key made of the session,
// the normalised goal and the attachments, and a second run holding the same
// key is refused while the first is alive. Process-wide; safe for concurrent use.
#pragma once

#include <hadrel_repos/message_json_columns.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hadrel::app::runs {

// Removes parenthesised asides (ASCII or full-width parentheses) from a request text.
std::string strip_request_asides(std::string_view text);

// "<trimmed session id>|<goal part>|<attachment part>".
std::string task_key(std::string_view session_id, std::string_view goal, std::span<const repos::Attachment> attachments);

// Held by the run start; when it is dropped before the run takes over, it
// releases the run's keys only if it registered them.
class TaskKeyRegistration {
 public:
  TaskKeyRegistration(std::string run_id, bool registered_now)
      : run_id_(std::move(run_id)), registered_now_(registered_now) {}
  TaskKeyRegistration(TaskKeyRegistration&& other) noexcept
      : run_id_(std::move(other.run_id_)), registered_now_(std::exchange(other.registered_now_, false)) {}
  TaskKeyRegistration& operator=(TaskKeyRegistration&&) = delete;
  ~TaskKeyRegistration();

  bool registered_now() const noexcept { return registered_now_; }
  // The run holds its keys from here on and releases them when it ends.
  void hand_over() noexcept { registered_now_ = false; }

 private:
  std::string run_id_;
  bool registered_now_;
};

// Refused with "已有相同任务进行中（runId=<holder>）" while another run holds the key.
std::expected<TaskKeyRegistration, std::string> register_task_key(std::string_view session_id, std::string_view goal,
                                                                  std::span<const repos::Attachment> attachments,
                                                                  std::string_view run_id);

// Removes every key held by `run_id`; a run without keys is no error.
void release_task_keys(std::string_view run_id);

}  // namespace hadrel::app::runs
