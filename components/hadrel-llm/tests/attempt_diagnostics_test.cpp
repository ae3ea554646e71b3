#include <gtest/gtest.h>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/error_payloads.hpp>

namespace hadrel::llm {
namespace {

using nlohmann::json;

class RecordingLedger : public UsageLedgerSink {
 public:
  void write_ledger_event(const json& event) override { events.push_back(event); }
  std::vector<json> events;
};

class AttemptDiagnosticsTest : public ::testing::Test {
 protected:
  std::shared_ptr<AttemptCollector> collector = std::make_shared<AttemptCollector>();
  AttemptCollectorScope scope{collector};

  json newest_fields() {
    auto r = collector->newest();
    std::lock_guard lock(r->mutex);
    return r->fields;
  }
};

TEST_F(AttemptDiagnosticsTest, OpeningSharesTheCallIdAcrossAttempts) {
  const std::string first = open_http_attempt({}, LlmTimeouts{}, "anthropic");
  EXPECT_TRUE(first.starts_with("hd-http-"));
  EXPECT_EQ(first.size(), std::string("hd-http-").size() + 32);
  const json f1 = newest_fields();
  EXPECT_TRUE(f1["llmAttemptId"].get<std::string>().starts_with("hd-llm-"));
  EXPECT_EQ(f1["clientRequestId"], first);
  EXPECT_EQ(f1["exitReason"], "unknown");
  EXPECT_EQ(f1["streamIdleMs"], 90000);
  EXPECT_EQ(f1["headersReceived"], false);
  mark_protocol_retry();
  open_http_attempt({}, LlmTimeouts{}, "chat");
  const json f2 = newest_fields();
  EXPECT_EQ(f2["llmAttemptId"], f1["llmAttemptId"]);
  EXPECT_NE(f2["httpAttemptId"], f1["httpAttemptId"]);
  const auto closed = close_http_attempts(*collector, nullptr);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0]["exitReason"], "protocol_retry");
  EXPECT_EQ(closed[1]["exitReason"], "completed");
  EXPECT_TRUE(closed[1]["lastProgressAgeMs"].is_null());
}

TEST_F(AttemptDiagnosticsTest, ExtraHeadersGiveClientIds) {
  const HeaderList headers = {{"X-Request-ID", "abc"}, {"Idempotency-Key", "key-1"}};
  open_http_attempt(headers, LlmTimeouts{}, "chat");
  EXPECT_EQ(newest_fields()["clientRequestId"], "abc");
  EXPECT_EQ(newest_fields()["idempotencyKey"], "key-1");
  EXPECT_TRUE(request_id_header(headers, "hd-http-x").empty());
  const HeaderList secret = {{"x-request-id", "sk-secretvalue"}};
  const std::string id = open_http_attempt(secret, LlmTimeouts{}, "chat");
  EXPECT_EQ(newest_fields()["clientRequestId"], id);
  EXPECT_EQ(request_id_header({}, "hd-http-y"), (HeaderList{{"x-request-id", "hd-http-y"}}));
}

TEST_F(AttemptDiagnosticsTest, RequestedSettings) {
  open_http_attempt({}, LlmTimeouts{}, "anthropic");
  record_requested_settings(json{{"reasoning", {{"effort", "HIGH"}}}, {"max_tokens", 4096},
                                 {"thinking", {{"type", "enabled"}, {"budget_tokens", 2048}}}});
  json f = newest_fields();
  EXPECT_FALSE(f.contains("requestedReasoningEffort"));
  EXPECT_EQ(f["requestedMaxOutputTokens"], 4096);
  EXPECT_EQ(f["requestedOutputLimitKey"], "max_tokens");
  EXPECT_EQ(f["requestedThinkingType"], "enabled");
  EXPECT_EQ(f["requestedThinkingBudgetTokens"], 2048);
  record_requested_settings(json{{"reasoning_effort", "minimal"}});
  EXPECT_EQ(newest_fields()["requestedReasoningEffort"], "minimal");
}

TEST_F(AttemptDiagnosticsTest, ClosingWithErrorsSetsExitReasons) {
  struct Case {
    UpstreamError error;
    std::string exit_reason;
    json timeout_phase;
  };
  const std::vector<Case> cases = {
      {UpstreamError{"idle", json{{"exitReason", "stream_idle_timeout"}, {"timeoutPhase", "stream_idle"}}, std::nullopt},
       "stream_idle_timeout", "stream_idle"},
      {UpstreamError::make("aborted"), "cancelled", nullptr},
      {UpstreamError{"boom", json{{"phase", "http"}}, 500}, "http_error", nullptr},
      {UpstreamError::make("weird"), "protocol_or_upstream_error", nullptr},
  };
  for (const auto& c : cases) {
    auto local = std::make_shared<AttemptCollector>();
    AttemptCollectorScope inner(local);
    open_http_attempt({}, LlmTimeouts{}, "chat");
    const auto closed = close_http_attempts(*local, &c.error);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["exitReason"], c.exit_reason);
    EXPECT_EQ(closed[0]["timeoutPhase"], c.timeout_phase);
    EXPECT_EQ(closed[0].contains("cancelSource"), c.error.message == "aborted");
  }
}

TEST_F(AttemptDiagnosticsTest, ProgressAndTransport) {
  open_http_attempt({}, LlmTimeouts{}, "anthropic");
  record_transport_progress(10);
  record_transport_progress(5);
  record_progress("reasoning");
  record_progress("text");
  const json f = newest_fields();
  EXPECT_EQ(f["receivedBytes"], 15);
  EXPECT_EQ(f["firstProgressType"], "reasoning");
  EXPECT_EQ(f["lastProgressType"], "text");
  EXPECT_EQ(f["partialOutput"], true);
  EXPECT_TRUE(f.contains("firstTextMs"));
  EXPECT_TRUE(f.contains("firstReasoningMs"));
}

TEST_F(AttemptDiagnosticsTest, ReportedIdsSkipUnsafeValues) {
  open_http_attempt({}, LlmTimeouts{}, "anthropic");
  record_reported_ids(json{{"message", {{"id", "msg_1"}, {"usage", {{"reasoning_tokens", 7}}}}},
                           {"error", {{"code", "sk-leak"}}}, {"request_id", "req_9"}});
  const json f = newest_fields();
  EXPECT_EQ(f["responseId"], "msg_1");
  EXPECT_EQ(f["bodyRequestId"], "req_9");
  EXPECT_EQ(f["reportedReasoningTokens"], 7);
  EXPECT_FALSE(f.contains("upstreamErrorCode"));
}

TEST_F(AttemptDiagnosticsTest, UsageCaptureOnlyWithLedger) {
  open_http_attempt({}, LlmTimeouts{}, "anthropic");
  EXPECT_FALSE(collector->newest()->usage_capture.has_value());
  auto ledger = std::make_shared<RecordingLedger>();
  LedgerSinkSlot sink_slot(ledger);
  CallPurposeSlot purpose_slot(std::string("agent_turn"));
  open_http_attempt({}, LlmTimeouts{}, "anthropic");
  auto record = collector->newest();
  EXPECT_EQ(record->purpose, "agent_turn");
  ASSERT_TRUE(record->usage_capture.has_value());
  record_route("prov", "https://api.anthropic.com/v1/messages?x=1", json{{"model", "claude-x"}}, "anthropic");
  record_reported_usage(json{{"usage", {{"input_tokens", -1}, {"output_tokens", 5}, {"total_tokens", nullptr}}}},
                        std::string_view("message_delta"));
  record_reported_usage(json{{"usage", {{"input_tokens", "12"}}}}, std::nullopt);
  record_send_started();
  std::lock_guard lock(record->mutex);
  const auto& capture = *record->usage_capture;
  EXPECT_EQ(capture.raw_counters.at("/input_tokens"), -1);
  EXPECT_TRUE(capture.raw_counters.at("/total_tokens").is_null());
  EXPECT_EQ(capture.invalid_counters, (std::vector<std::string>{"/input_tokens"}));
  EXPECT_TRUE(capture.delta_usage_seen);
  EXPECT_TRUE(record->official_anthropic_host);
  EXPECT_EQ(record->route["wireModel"], "claude-x");
  EXPECT_EQ(record->route["endpointSha256"].get<std::string>().size(), 64u);
  ASSERT_EQ(ledger->events.size(), 1u);
  EXPECT_EQ(ledger->events[0]["kind"], "http_attempt_started");
}

TEST_F(AttemptDiagnosticsTest, NotesGoToTheNewestRecord) {
  append_attempt_note("ignored without a record");
  open_http_attempt({}, LlmTimeouts{}, "chat");
  append_attempt_note("retry without stream options");
  auto record = collector->newest();
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->notes, (std::vector<std::string>{"retry without stream options"}));
}

TEST(AttemptDiagnostics, CollectorKeepsAtMost32Records) {
  auto collector = std::make_shared<AttemptCollector>();
  AttemptCollectorScope scope(collector);
  for (int i = 0; i < 40; ++i) open_http_attempt({}, LlmTimeouts{}, "chat");
  EXPECT_EQ(collector->size(), kMaxAttemptRecords);
}

TEST(AttemptDiagnostics, SafeModelName) {
  EXPECT_EQ(safe_model_name("openai/gpt-4o"), "openai/gpt-4o");
  EXPECT_FALSE(safe_model_name("a//b"));
  EXPECT_FALSE(safe_model_name("a/ b"));
  EXPECT_FALSE(safe_model_name("vendor/sk-123"));
  EXPECT_FALSE(safe_model_name(std::string(129, 'a')));
}

TEST(AttemptDiagnostics, NothingHappensWithoutACollector) {
  record_progress("text");
  record_transport_progress(3);
  mark_protocol_retry();
  EXPECT_FALSE(current_attempt_headers_received());
  EXPECT_TRUE(open_http_attempt({}, LlmTimeouts{}, "chat").starts_with("hd-http-"));
}

}  // namespace
}  // namespace hadrel::llm
