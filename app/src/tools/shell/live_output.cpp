#include <hadrel_lib/tools/shell/live_output.hpp>

#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::shell_tool {

namespace live_output_detail {

constexpr std::size_t kBatchBytes = 512;
constexpr auto kBatchInterval = std::chrono::milliseconds(80);

}  // namespace live_output_detail

std::string decode_utf8_chunk(std::string& undecoded, std::string_view bytes) {
  undecoded.append(bytes);
  // Keep back an incomplete sequence at the very end (at most three bytes).
  std::size_t keep_from = undecoded.size();
  for (std::size_t back = 1; back <= 3 && back <= undecoded.size(); ++back) {
    const std::size_t at = undecoded.size() - back;
    const auto b = static_cast<unsigned char>(undecoded[at]);
    if ((b & 0xC0) == 0x80) continue;
    if (is_partial_utf8_char(std::string_view(undecoded).substr(at))) keep_from = at;
    break;
  }
  std::string text = util::utf8_lossy(std::string_view(undecoded).substr(0, keep_from));
  undecoded.erase(0, keep_from);
  return text;
}

LiveOutputReader::LiveOutputReader(LiveStreamTarget target, std::shared_ptr<SharedOutput> shared,
                                   std::function<Clock::time_point()> now)
    : target_(std::move(target)),
      shared_(std::move(shared)),
      now_(std::move(now)),
      capture_(kReaderCaptureBytes),
      last_emit_(now_()) {}

void LiveOutputReader::on_chunk(std::string_view bytes) {
  using namespace live_output_detail;
  capture_.append(bytes);
  shared_->append(bytes);
  if (target_.call_id.empty()) return;
  pending_ += decode_utf8_chunk(undecoded_, bytes);
  const auto now = now_();
  if (pending_.size() < kBatchBytes && now - last_emit_ < kBatchInterval) return;
  emit_pending();
  last_emit_ = now;
}

void LiveOutputReader::on_end() {
  if (target_.call_id.empty()) return;
  if (!undecoded_.empty()) {
    pending_ += util::utf8_lossy(undecoded_);
    undecoded_.clear();
  }
  if (!pending_.empty()) emit_pending();
}

void LiveOutputReader::on_read_error() {
  shared_->set_read_error();
  on_end();
}

void LiveOutputReader::emit_pending() {
  std::string text = std::exchange(pending_, std::string());
  if (text.empty() || !target_.events) return;
  if (target_.sandbox) text = agent_core::redact_host_paths(text, *target_.sandbox);
  agent_runtime::ToolResultDeltaEvent delta;
  delta.run_id = target_.run_id;
  delta.call_id = target_.call_id;
  delta.name = "run_command";
  delta.channel = target_.channel;
  delta.delta = std::move(text);
  target_.events->emit(agent_runtime::RunEvent(std::move(delta)));
}

}  // namespace hadrel::app::shell_tool
