// Client overhead per streamed event: byte budgets, SSE framing, the Chat
// Completions order and slot rules and event delivery, on a recorded
// 10,000-event answer replayed from memory in 16 KiB reads.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_llm/chat_stream.hpp>
#include <hadrel_llm/sse_decoder.hpp>

namespace {

using namespace hadrel::llm;

constexpr int kEvents = 10'000;

// `delta_bytes` zero: short words as most providers stream them.
std::string recorded_answer(std::size_t delta_bytes = 0) {
  std::string body;
  for (int i = 0; i < kEvents - 2; ++i) {
    const std::string text = delta_bytes ? std::string(delta_bytes, 'x') : fmt::format("word{} ", i);
    const nlohmann::json chunk{{"choices", nlohmann::json::array({{{"index", 0},
                                                                  {"delta", {{"content", text}}},
                                                                  {"finish_reason", nullptr}}})}};
    body += fmt::format("data: {}\n\n", chunk.dump());
  }
  const nlohmann::json last{{"choices", nlohmann::json::array({{{"index", 0}, {"delta", nlohmann::json::object()},
                                                                 {"finish_reason", "stop"}}})},
                            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", kEvents}}}};
  body += fmt::format("data: {}\n\ndata: [DONE]\n\n", last.dump());
  return body;
}

void BM_ChatStreamPerEvent(benchmark::State& state) {
  const std::string body = recorded_answer(static_cast<std::size_t>(state.range(0)));
  Provider provider;
  provider.base_url = "https://llm.example.test/v1/";
  provider.model = "m";
  std::size_t delivered = 0;
  const LlmEventSink sink = [&](LlmStreamEvent) { ++delivered; };
  for (auto _ : state) {
    ChatStreamState stream = chat_stream_start(provider, std::nullopt);
    SseByteBudget budget;
    SsePendingBytes pending;
    SseDecoder decoder;
    for (std::size_t at = 0; at < body.size() && !stream.done; at += 16 * 1024) {
      if (!sse_budget_push(budget, pending, std::string_view(body).substr(at, 16 * 1024))) {
        state.SkipWithError("budget refused the recording");
        return;
      }
      for (const auto& event : sse_decode(pending, decoder, false)) {
        if (!chat_stream_event(stream, event.event, event.data, sink)) state.SkipWithError("stream refused");
        if (stream.done) break;
      }
    }
    auto completion = chat_stream_finish(stream, sink);
    benchmark::DoNotOptimize(completion);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["ns_per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * kEvents),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(delivered);
}
// Argument: bytes of answer text per event (0: short words).
BENCHMARK(BM_ChatStreamPerEvent)->Arg(0)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
