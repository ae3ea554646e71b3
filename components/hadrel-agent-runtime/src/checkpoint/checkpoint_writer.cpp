#include <hadrel_agent_runtime/checkpoint/checkpoint_writer.hpp>

#include <limits>
#include <set>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_repos/agent_task_tree.hpp>
#include <hadrel_repos/messages_repo.hpp>

namespace hadrel::agent_runtime {

namespace checkpoint_writer_detail {

struct InFlight {
  std::mutex mutex;
  std::set<std::string, std::less<>> keys;  // GUARDED_BY(mutex)
};

InFlight& in_flight() {
  static InFlight set;
  return set;
}

// Releases the session's claim on every path out of the writer.
class WriterClaim {
 public:
  explicit WriterClaim(std::string key) : key_(std::move(key)) {}
  ~WriterClaim() { release_checkpoint_writer(key_); }
  WriterClaim(const WriterClaim&) = delete;
  WriterClaim& operator=(const WriterClaim&) = delete;

 private:
  std::string key_;
};

// What the writer call needs once the session has been read.
struct WriterPlan {
  std::uint64_t slot = 0;
  std::string user_message;
  CheckpointCoverage coverage;
};

// Reads the session; an outcome when there is nothing to ask the writer.
std::variant<CheckpointOutcome, WriterPlan> plan_on_spot(const SessionCheckpointRequest& request,
                                                         const CheckpointDiagnostics& say) {
  WriterPlan plan;
  plan.slot = core::session_invalidation_count(request.session_id);
  auto conn = db::open_db_connection(request.db_path);
  if (!conn) {
    say(fmt::format("[checkpoint] 打开数据库失败: {}", conn.error().text()));
    return CheckpointOutcome::failed;
  }
  auto messages = repos::list_session_messages(*conn, request.session_id);
  if (!messages) {
    say(fmt::format("[checkpoint] 读取消息失败: {}", messages.error().text()));
    return CheckpointOutcome::failed;
  }
  auto tasks = repos::list_session_agent_tasks(*conn, request.session_id, false);
  const std::string tree = tasks ? repos::render_agent_task_tree(*tasks) : std::string();

  std::string existing = read_existing_checkpoint(request.session_dir).value_or(std::string(checkpoint_skeleton()));
  CheckpointCoverage coverage;
  if (auto parsed = parse_checkpoint_coverage(existing)) {
    existing = std::move(parsed->first);
    coverage = std::move(parsed->second);
  }
  CheckpointExcerpt excerpt = build_checkpoint_excerpt(*messages, coverage);
  if (excerpt.text.empty()) {
    return checkpoint_is_usable(request.session_dir) ? CheckpointOutcome::nop_usable : CheckpointOutcome::nop_missing;
  }
  plan.user_message = checkpoint_writer_user_message(existing, tree, excerpt.text);
  plan.coverage = std::move(excerpt.coverage);
  return plan;
}

// Validates the writer's reply and writes it.
CheckpointOutcome finish_on_spot(const SessionCheckpointRequest& request, WriterPlan plan,
                                 const std::expected<std::string, std::string>& reply,
                                 const CheckpointDiagnostics& say) {
  if (!reply) {
    say(fmt::format("[checkpoint] LLM 调用失败: {}", reply.error()));
    return CheckpointOutcome::failed;
  }
  const std::string cleaned = strip_code_fence(*reply);
  if (!has_all_section_headings(cleaned)) {
    say("[checkpoint] 输出缺少分区标题，丢弃本次结果");
    return CheckpointOutcome::failed;
  }
  if (!checkpoint_text_is_usable(cleaned)) {
    say("[checkpoint] 输出仅脚手架或正文过少，丢弃本次结果");
    return CheckpointOutcome::failed;
  }
  const CheckpointWriteTarget target{request.session_id, request.session_dir, request.db_path, request.cancel,
                                     plan.slot, say};
  return persist_checkpoint(target, cleaned, std::move(plan.coverage));
}

void degraded_save(const SessionCheckpointRequest& request, const CheckpointDiagnostics& say) {
  const std::uint64_t slot = core::session_invalidation_count(request.session_id);
  auto conn = db::open_db_connection(request.db_path);
  if (!conn) {
    say(fmt::format("[checkpoint] 降级保存也失败: 打开数据库失败: {}", conn.error().text()));
    return;
  }
  auto messages = repos::list_session_messages(*conn, request.session_id);
  if (!messages) {
    say(fmt::format("[checkpoint] 降级保存也失败: 读取消息失败: {}", messages.error().text()));
    return;
  }
  if (messages->empty()) return;
  const CheckpointWriteTarget target{request.session_id, request.session_dir, request.db_path, request.cancel, slot,
                                     say};
  if (auto saved = write_checkpoint_fallback(target, degraded_checkpoint_text(render_message_transcript(*messages)));
      !saved) {
    say(fmt::format("[checkpoint] 降级保存也失败: {}", saved.error()));
  }
}

}  // namespace checkpoint_writer_detail

std::uint32_t CheckpointWriterHealth::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::uint32_t CheckpointWriterHealth::record_failure() {
  std::lock_guard lock(mutex_);
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  return failures_;
}

void CheckpointWriterHealth::reset() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
}

bool checkpoint_failure_limit_reached(const CheckpointWriterHealth& health) { return health.failures() > 2; }

bool claim_checkpoint_writer(const std::string& session_key) {
  auto& set = checkpoint_writer_detail::in_flight();
  std::lock_guard lock(set.mutex);
  return set.keys.insert(session_key).second;
}

void release_checkpoint_writer(const std::string& session_key) {
  auto& set = checkpoint_writer_detail::in_flight();
  std::lock_guard lock(set.mutex);
  set.keys.erase(session_key);
}

bool checkpoint_writer_in_flight(const std::string& session_key) {
  auto& set = checkpoint_writer_detail::in_flight();
  std::lock_guard lock(set.mutex);
  return set.keys.contains(session_key);
}

boost::asio::awaitable<bool> wait_for_checkpoint_writer(std::string session_key, std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (checkpoint_writer_in_flight(session_key)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    timer.expires_at(std::min(now + poll, deadline));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

namespace checkpoint_writer_detail {

// The failure count of the caller's health record, with the degraded save from the third failure on.
void account_outcome(const SessionCheckpointRequest& request, CheckpointOutcome outcome, const CheckpointDiagnostics& say) {
  if (outcome == CheckpointOutcome::nop_missing || outcome == CheckpointOutcome::failed) {
    const std::uint32_t count = request.health->record_failure();
    say(fmt::format("[checkpoint] on-spot/writer 失败（累计 {} 次）", count));
    if (count > 2) {
      say("[checkpoint] on-spot 达到失败上限，触发降级保存");
      degraded_save(request, say);
    }
  } else if (outcome == CheckpointOutcome::written || outcome == CheckpointOutcome::nop_usable) {
    request.health->reset();
  }
}

// The writer's work for a session whose claim the caller holds; the claim is released at the end.
boost::asio::awaitable<CheckpointOutcome> write_with_claim(const SessionCheckpointRequest& request,
                                                           const CheckpointDiagnostics& say) {
  WriterClaim claim(request.session_id);
  auto plan = plan_on_spot(request, say);
  if (auto* decided = std::get_if<CheckpointOutcome>(&plan)) co_return *decided;
  if (!request.writer_call) {
    say("[checkpoint] LLM 调用失败: checkpoint writer call is not available in this build");
    co_return CheckpointOutcome::failed;
  }
  auto& ready = std::get<WriterPlan>(plan);
  auto reply = co_await request.writer_call(std::string(checkpoint_writer_prompt()), ready.user_message);
  co_return finish_on_spot(request, std::move(ready), reply, say);
}

}  // namespace checkpoint_writer_detail

boost::asio::awaitable<CheckpointOutcome> ensure_session_checkpoint(SessionCheckpointRequest request) {
  namespace d = checkpoint_writer_detail;
  const CheckpointDiagnostics say = request.diagnostics ? request.diagnostics : stderr_checkpoint_diagnostics();
  CheckpointOutcome outcome = CheckpointOutcome::failed;
  if (!claim_checkpoint_writer(request.session_id)) {
    const bool finished = co_await wait_for_checkpoint_writer(request.session_id, request.wait_limit,
                                                              request.poll_interval);
    if (checkpoint_is_usable(request.session_dir)) {
      outcome = CheckpointOutcome::nop_usable;
    } else {
      outcome = finished ? CheckpointOutcome::nop_missing : CheckpointOutcome::wait_timed_out;
    }
  } else {
    outcome = co_await d::write_with_claim(request, say);
  }
  if (!request.health) request.health = std::make_shared<CheckpointWriterHealth>();
  d::account_outcome(request, outcome, say);
  co_return outcome;
}

boost::asio::awaitable<CheckpointOutcome> write_claimed_checkpoint(SessionCheckpointRequest request) {
  namespace d = checkpoint_writer_detail;
  const CheckpointDiagnostics say = request.diagnostics ? request.diagnostics : stderr_checkpoint_diagnostics();
  if (!request.health) request.health = std::make_shared<CheckpointWriterHealth>();
  const CheckpointOutcome outcome = co_await d::write_with_claim(request, say);
  d::account_outcome(request, outcome, say);
  co_return outcome;
}

}  // namespace hadrel::agent_runtime
