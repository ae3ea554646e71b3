#include <hadrel_llm/sse_stream_loop.hpp>

#include <hadrel_llm/attempt_diagnostics.hpp>

#include <fmt/format.h>

namespace hadrel::llm {

UpstreamResult<void> read_sse_events(HttpAttemptResponse& response, const util::CancellationToken& cancel,
                                     const SseEventHandler& handle) {
  SseByteBudget budget = sse_limits_from_env();
  SsePendingBytes pending;
  SseDecoder decoder;
  const auto dispatch = [&](bool at_end) -> UpstreamResult<bool> {
    for (const auto& event : sse_decode(pending, decoder, at_end)) {
      auto done = handle(event);
      if (!done || *done) return done;
    }
    return false;
  };
  for (;;) {
    ChunkWait wait = next_stream_chunk(*response.body, *response.watchdog, cancel);
    switch (wait.kind) {
      case ChunkWait::Kind::chunk: {
        if (auto pushed = sse_budget_push(budget, pending, wait.bytes); !pushed) {
          return std::unexpected(pushed.error());
        }
        record_transport_progress(wait.bytes.size());
        auto done = dispatch(false);
        if (!done) return std::unexpected(done.error());
        if (*done) return {};
        break;
      }
      case ChunkWait::Kind::end: {
        auto done = dispatch(true);
        if (!done) return std::unexpected(done.error());
        return {};
      }
      case ChunkWait::Kind::timed_out:
        return std::unexpected(stream_timeout_error(*response.watchdog));
      case ChunkWait::Kind::cancelled:
        return std::unexpected(UpstreamError::make("aborted"));
      case ChunkWait::Kind::chunk_failed:
        return std::unexpected(map_transport_error(wait.failure));
    }
  }
}

std::string redact_api_key(std::string_view text, std::string_view api_key) {
  std::string out(text);
  const std::string_view key = api_key;
  // Very short values would blank out ordinary words; real keys are long.
  if (key.size() < 8) return out;
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    out.replace(at, key.size(), "[redacted]");
    at += 10;
  }
  return out;
}

std::string one_line_diagnostic_text(std::string_view text, std::string_view api_key) {
  const std::string redacted = redact_api_key(text, api_key);
  std::string out;
  out.reserve(redacted.size());
  for (unsigned char c : redacted) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace hadrel::llm
