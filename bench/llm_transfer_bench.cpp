// What the LLM client adds on top of the bare transfer of a 1 MiB streamed
// answer from a loopback provider: the same Chat Completions body fetched
// once with a plain libcurl transfer that discards the bytes, and once
// through the client's full model call (request building, attempt, SSE
// budgets and framing, order and slot rules, delivery, completion).
#include <benchmark/benchmark.h>

#include <string>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_client.hpp>

#include <fake_llm_server.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace {

using namespace hadrel::llm;

constexpr std::size_t kAnswerBytes = 1024 * 1024;

// The answer's text split into `delta_bytes` pieces, one SSE event each,
// sent by the server in 16 KiB writes.
std::vector<std::string> recorded_chunks(std::size_t delta_bytes) {
  std::string body;
  const std::string piece(delta_bytes, 'x');
  for (std::size_t sent = 0; sent < kAnswerBytes; sent += delta_bytes) {
    const nlohmann::json chunk{
        {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}})}};
    body += fmt::format("data: {}\n\n", chunk.dump());
  }
  const nlohmann::json last{
      {"choices", nlohmann::json::array({{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 1000}}}};
  body += fmt::format("data: {}\n\ndata: [DONE]\n\n", last.dump());
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < body.size(); at += 16 * 1024) chunks.push_back(body.substr(at, 16 * 1024));
  return chunks;
}

struct LoopbackProvider {
  fake_llm::FakeLlmServer server;

  explicit LoopbackProvider(std::size_t delta_bytes) {
    fake_llm::FakeReply reply;
    reply.chunks = recorded_chunks(delta_bytes);
    server.script("/v1/chat/completions", {reply});
  }
};

std::size_t discard_bytes(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

void BM_RawTransfer(benchmark::State& state) {
  LoopbackProvider provider(static_cast<std::size_t>(state.range(0)));
  const std::string url = provider.server.url("/v1/chat/completions");
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::size_t total = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  for (auto _ : state) {
    // A fresh connection per call, as the client makes.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("transfer failed");
  }
  benchmark::DoNotOptimize(total);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void BM_ClientCall(benchmark::State& state) {
  LoopbackProvider provider(static_cast<std::size_t>(state.range(0)));
  auto client = build_llm_http_client();
  std::size_t delivered = 0;
  LlmEventSink sink = [&](LlmStreamEvent) { ++delivered; };
  for (auto _ : state) {
    LlmRequest request;
    request.provider.id = "bench";
    request.provider.name = "Bench";
    request.provider.base_url = provider.server.url("/v1");
    request.provider.api_key = "bench-key-0000";
    request.provider.model = "m";
    request.provider.api_style = hadrel::types::ApiStyle::chat;
    request.messages = {llm_message_new("user", "hi")};
    auto completion = client->complete(std::move(request), sink);
    if (!completion || completion->text.size() < kAnswerBytes) state.SkipWithError("model call failed");
    benchmark::DoNotOptimize(completion);
  }
  benchmark::DoNotOptimize(delivered);
}

// Argument: bytes of answer text per streamed event.
BENCHMARK(BM_RawTransfer)->Arg(1024)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientCall)->Arg(1024)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
