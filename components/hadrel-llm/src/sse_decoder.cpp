#include <hadrel_llm/sse_decoder.hpp>

#include <charconv>
#include <cstdlib>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::llm {

namespace sse_decoder_detail {

// Unsigned decimal with an optional single leading "+"; none on anything else or overflow.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text) {
  return util::parse_plus_decimal_u64(text);
}

// Removes trailing Unicode white space of valid UTF-8 text.
void trim_trailing_unicode(std::string& text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) {
    text.clear();
    return;
  }
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  text.resize(end);
}

void dispatch(SseDecoder& decoder, std::vector<SseEvent>& out) {
  std::optional<std::string> name = std::move(decoder.pending_event);
  decoder.pending_event.reset();
  if (decoder.pending_data.empty()) return;
  SseEvent event;
  event.event = std::move(name);
  for (std::size_t i = 0; i < decoder.pending_data.size(); ++i) {
    if (i) event.data.push_back('\n');
    event.data += decoder.pending_data[i];
  }
  decoder.pending_data.clear();
  out.push_back(std::move(event));
}

void handle_line(std::string_view raw, SseDecoder& decoder, std::vector<SseEvent>& out) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string text = util::utf8_lossy(raw);
  trim_trailing_unicode(text);
  if (text.empty()) {
    dispatch(decoder, out);
    return;
  }
  std::string_view view = text;
  if (view.size() >= 6 && view.starts_with("event:")) {
    decoder.pending_event = std::string(util::trim_unicode(view.substr(6)));
  } else if (view.size() >= 5 && view.starts_with("data:")) {
    std::string_view rest = view.substr(5);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    decoder.pending_data.emplace_back(rest);
  }
}

}  // namespace sse_decoder_detail

std::uint64_t env_u64_clamped(const char* name, std::uint64_t default_value, std::uint64_t maximum) {
  std::uint64_t value = default_value;
  if (const char* raw = std::getenv(name); raw && util::is_valid_utf8(raw)) {
    if (auto parsed = sse_decoder_detail::parse_u64_plus(raw); parsed && *parsed != 0) value = *parsed;
  }
  return std::min(maximum, value);
}

SseByteBudget sse_limits_from_env() {
  SseByteBudget budget;
  budget.max_line_bytes = env_u64_clamped(kSseMaxLineBytesEnv, 4194304, 16777216);
  budget.max_frame_bytes = env_u64_clamped(kSseMaxFrameBytesEnv, 8388608, 33554432);
  budget.max_total_bytes = env_u64_clamped(kSseMaxTotalBytesEnv, 67108864, 268435456);
  return budget;
}

UpstreamResult<void> sse_budget_push(SseByteBudget& budget, SsePendingBytes& pending, std::string_view chunk) {
  const auto fail = [] { return std::unexpected(UpstreamError::make(std::string(kSseBudgetExceededMessage))); };
  const std::uint64_t length = chunk.size();
  if (length == 0) return {};
  const std::uint64_t window = std::max(budget.max_line_bytes, budget.max_frame_bytes);
  const std::uint64_t room = window > pending.size() ? window - pending.size() : 0;
  if (length > room) return fail();
  const std::uint64_t total_room =
      budget.max_total_bytes > budget.received_total ? budget.max_total_bytes - budget.received_total : 0;
  if (length > total_room) return fail();
  // Work on copies so that a refused chunk leaves the budget unchanged.
  std::uint64_t line = budget.line_bytes;
  std::uint64_t frame = budget.frame_bytes;
  bool after = budget.after_content;
  // Whole runs up to each line feed at once; a carriage return counts toward
  // the limits but is not content.
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view run = rest.substr(0, lf);
    line += run.size();
    frame += run.size();
    if (line > budget.max_line_bytes || frame > budget.max_frame_bytes) return fail();
    if (!after && run.find_first_not_of('\r') != std::string_view::npos) after = true;
    if (lf == std::string_view::npos) break;
    ++line;
    ++frame;
    if (line > budget.max_line_bytes || frame > budget.max_frame_bytes) return fail();
    line = 0;
    if (!after) frame = 0;
    after = false;
    rest.remove_prefix(lf + 1);
  }
  budget.line_bytes = line;
  budget.frame_bytes = frame;
  budget.after_content = after;
  budget.received_total += length;
  pending.append(chunk);
  return {};
}

std::vector<SseEvent> sse_decode(SsePendingBytes& pending, SseDecoder& decoder, bool at_end) {
  std::vector<SseEvent> out;
  std::size_t start = 0;
  std::size_t search = std::min(decoder.scanned, pending.size());
  while (true) {
    const std::size_t lf = pending.find('\n', search);
    if (lf == std::string::npos) break;
    sse_decoder_detail::handle_line(std::string_view(pending).substr(start, lf + 1 - start), decoder, out);
    start = lf + 1;
    search = start;
  }
  pending.erase(0, start);
  if (at_end && !pending.empty()) {
    sse_decoder_detail::handle_line(pending, decoder, out);
    pending.clear();
  }
  decoder.scanned = pending.size();
  if (at_end) sse_decoder_detail::dispatch(decoder, out);
  return out;
}

bool is_json_content_type(const HttpResponseHead& head) {
  auto value = head.header("content-type");
  if (!value || !is_visible_header_value(*value)) return false;
  std::string_view media = *value;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  media = util::trim_unicode(media);
  if (media.empty()) return false;
  const std::string lower = util::ascii_lower(media);
  if (lower == "application/json") return true;
  return lower.size() > 4 && lower.ends_with("+json");
}

UpstreamError json_answer_error(HttpAttemptResponse& response, const util::CancellationToken& cancel) {
  const auto request_id = response_request_id(response.head, "x-request-id", "request-id");
  const auto retry_after = parse_retry_after(response.head);
  auto body = read_bounded_body(response, cancel);
  if (!body) return std::move(body.error());
  const nlohmann::json value = nlohmann::json::parse(*body, nullptr, false);
  if (!value.is_discarded()) {
    record_reported_ids(value);
    record_reported_usage(value, std::string_view("unexpected_json_body"));
    if (is_upstream_error_payload(value)) {
      UpstreamError error = parse_upstream_error_body(value, std::nullopt, request_id);
      error.details_object()["phase"] = "json_body";
      return attach_retry_after(std::move(error), retry_after);
    }
  }
  return UpstreamError{"upstream stream malformed: expected SSE but received a non-stream JSON response",
                       nlohmann::json{{"code", "unexpected_response_format"},
                                      {"phase", "json_body"},
                                      {"request_id", request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr)}},
                       std::nullopt};
}

}  // namespace hadrel::llm
