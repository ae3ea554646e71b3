#include <hadrel_lib/agent/run/vision_watchdog.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_util/one_shot_event.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_run {

using agent_core::ModelCallResult;

std::chrono::milliseconds vision_first_chunk_limit_from(std::optional<std::string_view> value) {
  if (!value || !util::is_valid_utf8(*value)) return kVisionFirstChunkDefault;
  const std::optional<std::uint64_t> ms = util::parse_plus_decimal_u64(*value);
  if (!ms) return kVisionFirstChunkDefault;
  const std::uint64_t clamped = std::clamp<std::uint64_t>(*ms, kVisionFirstChunkMin.count(), kVisionFirstChunkDefault.count());
  return std::chrono::milliseconds(clamped);
}

std::chrono::milliseconds vision_first_chunk_limit() {
  const std::optional<std::string> value = util::env_var(kVisionFirstChunkEnv.data());
  return vision_first_chunk_limit_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

bool counts_as_vision_output(const llm::LlmStreamEvent& segment) {
  if (const auto* text = std::get_if<llm::TextDelta>(&segment)) return !util::is_blank(text->text);
  if (const auto* thinking = std::get_if<llm::ReasoningDelta>(&segment)) return !util::is_blank(thinking->text);
  if (std::holds_alternative<llm::ToolCallStart>(segment)) return true;
  if (const auto* arguments = std::get_if<llm::ToolCallArgumentsDelta>(&segment)) return !arguments->text.empty();
  return false;
}

llm::LlmEventSink mark_vision_output_seen(VisionOutputFlag flag) {
  return [flag = std::move(flag)](llm::LlmStreamEvent segment) {
    if (counts_as_vision_output(segment)) flag->store(true, std::memory_order_release);
  };
}

llm::LlmCallError new_model_call_failure(std::string code, std::string message, bool retryable) {
  llm::LlmCallError failure;
  failure.kind = std::move(code);
  failure.message = std::move(message);
  failure.retryable = retryable;
  return failure;
}

llm::LlmCallError vision_first_output_timeout(std::chrono::milliseconds limit) {
  return new_model_call_failure(std::string(kVisionFirstOutputTimeoutCode),
                                "stream idle timeout: first chunk timeout: 视觉通道 " + std::to_string(limit.count()) +
                                    "ms 内未收到有效输出；尚未读取成功，按既有选模顺序尝试剩余模型（如有）。",
                                true);
}

llm::LlmCallError vision_cancelled_failure() {
  return new_model_call_failure("cancelled", std::string(kVisionCancelledText), false);
}

boost::asio::awaitable<ModelCallResult> run_vision_request(VisionRequest request) {
  if (request.host_vision) {
    HostVisionRequest host{request.selection, {request.message}, {}, request.images, request.stop};
    co_return co_await request.host_vision->vision(std::move(host), std::move(request.on_output));
  }
  if (!request.client) {
    co_return std::unexpected(new_model_call_failure("NOT_AVAILABLE_IN_BUILD",
                                                     "NOT_AVAILABLE_IN_BUILD: no model client for the vision request", false));
  }
  agent_core::ModelCompletionRequest call;
  call.selection = std::move(request.selection);
  call.messages = {std::move(request.message)};
  call.cancel = request.stop;
  call.headers = std::move(request.headers);
  call.purpose = llm::LlmCallPurpose::vision;
  co_return co_await request.client->complete(std::move(call), std::move(request.on_output));
}

// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace vision_watchdog_detail {

// The request's result, handed from its own task to the watchdog that may
// have stopped waiting for it.
struct PendingRequest {
  util::OneShotEvent done;
  std::mutex mutex;
  std::optional<ModelCallResult> result;
};

boost::asio::awaitable<void> drive_request(std::shared_ptr<PendingRequest> pending, VisionRequest request) {
  ModelCallResult result = std::unexpected(new_model_call_failure("vision", "vision request failed", false));
  try {
    result = co_await run_vision_request(std::move(request));
  } catch (const std::exception& e) {
    result = std::unexpected(new_model_call_failure("vision", e.what(), false));
  }
  {
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
  }
  pending->done.set();
}

ModelCallResult take_result(PendingRequest& pending) {
  std::lock_guard lock(pending.mutex);
  return std::move(*pending.result);
}

enum class Woken { finished, limit, cancelled };

boost::asio::awaitable<Woken> wait_for(PendingRequest& pending, const util::CancellationToken& run_cancel,
                                       std::optional<std::chrono::milliseconds> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto finished = pending.done.wait();
  auto cancelled = run_cancel.cancelled();
  if (!limit) {
    auto raced = co_await (std::move(finished) || std::move(cancelled));
    co_return raced.index() == 0 ? Woken::finished : Woken::cancelled;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *limit);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto raced = co_await (std::move(finished) || std::move(expiry) || std::move(cancelled));
  switch (raced.index()) {
    case 0:
      co_return Woken::finished;
    case 1:
      co_return Woken::limit;
    default:
      co_return Woken::cancelled;
  }
}

// Stops the request and lets it run at most `wind_down` longer; its result, if
// it came in time, is dropped either way.
boost::asio::awaitable<void> wind_down(PendingRequest& pending, const util::CancellationToken& stop,
                                       std::chrono::milliseconds limit) {
  stop.cancel();
  (void)co_await pending.done.wait_for(limit);
}

}  // namespace vision_watchdog_detail

namespace vwd = vision_watchdog_detail;

boost::asio::awaitable<ModelCallResult> run_vision_sidecar_attempt(VisionRequest request,
                                                                   util::CancellationToken run_cancel,
                                                                   VisionAttemptLimits limits) {
  auto seen = std::make_shared<std::atomic<bool>>(false);
  request.on_output = mark_vision_output_seen(seen);
  const util::CancellationToken stop = request.stop;
  auto pending = std::make_shared<vwd::PendingRequest>();
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, vwd::drive_request(pending, std::move(request)), boost::asio::detached);

  // The limit counts from the start of the attempt; output seen before it fires disarms it.
  std::optional<std::chrono::milliseconds> limit = limits.first_output;
  for (;;) {
    const vwd::Woken woken = co_await vwd::wait_for(*pending, run_cancel, limit);
    if (woken == vwd::Woken::finished) co_return vwd::take_result(*pending);
    if (woken == vwd::Woken::cancelled) {
      co_await vwd::wind_down(*pending, stop, limits.wind_down);
      co_return std::unexpected(vision_cancelled_failure());
    }
    if (seen->load(std::memory_order_acquire)) {
      limit.reset();
      continue;
    }
    co_await vwd::wind_down(*pending, stop, limits.wind_down);
    co_return std::unexpected(vision_first_output_timeout(limits.first_output));
  }
}

}  // namespace hadrel::app::agent_run
#pragma GCC diagnostic pop
