// Replays a recorded SSE transcript through one protocol's stream reader in
// pieces of a few bytes, as a response body arrives, and collects what the
// reader delivered and how it finished.
#pragma once

#include <string>
#include <vector>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/sse_decoder.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm::stream_replay {

struct StreamRun {
  UpstreamResult<LlmCompletion> result = std::unexpected(UpstreamError::make("not run"));
  std::vector<LlmStreamEvent> events;
};

// `on_event(event, sink)` hands one decoded event to the reader, `done()` says
// whether the reader saw its terminal event, `finish(sink)` closes the stream.
template <class OnEvent, class Done, class Finish>
StreamRun replay_sse(const std::string& transcript, std::size_t piece, OnEvent on_event, Done done, Finish finish) {
  StreamRun run;
  LlmEventSink sink = [&](LlmStreamEvent e) { run.events.push_back(std::move(e)); };
  SsePendingBytes pending;
  SseDecoder decoder;
  const auto handle = [&](bool at_end) -> UpstreamResult<void> {
    for (const auto& event : sse_decode(pending, decoder, at_end)) {
      if (auto r = on_event(event, sink); !r) return r;
      if (done()) return {};
    }
    return {};
  };
  for (std::size_t at = 0; at < transcript.size() && !done(); at += piece) {
    pending += transcript.substr(at, piece);
    if (auto r = handle(false); !r) {
      run.result = std::unexpected(r.error());
      return run;
    }
  }
  if (!done()) {
    if (auto r = handle(true); !r) {
      run.result = std::unexpected(r.error());
      return run;
    }
  }
  run.result = finish(sink);
  return run;
}

}  // namespace hadrel::llm::stream_replay
