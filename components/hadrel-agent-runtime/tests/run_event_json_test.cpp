#include <hadrel_agent_runtime/run_event.hpp>

#include <limits>

#include <gtest/gtest.h>

namespace hadrel::agent_runtime {
namespace {

std::string wire(const RunEvent& event) {
  auto json = serialize_run_event(event);
  EXPECT_TRUE(json.has_value());
  return json ? json->dump() : std::string();
}

struct WireCase {
  const char* name;
  RunEvent event;
  const char* text;
};

// One event of each kind with its exact text form: members in ascending name
// order, absent optionals left out, required members always present.
std::vector<WireCase> wire_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ContextUsageSnapshot snapshot;
  snapshot.used_tokens = 10;
  snapshot.total_tokens = 100;
  snapshot.usage_percent = nan;
  snapshot.categories.push_back({"sys", "System", "ctx.sys", 4, 5, std::nullopt, {}});
  snapshot.measurement_version = 2;
  snapshot.projection_version = "p1";
  snapshot.input_source = "est";
  snapshot.window_source = "model";
  snapshot.scope = "run";
  RunInputQueueItem unbound{"q1", "s", std::nullopt, types::RunInputMode::follow_up, "hi", 1024, 0, 1, 5, 6,
                            std::nullopt};
  QuotaFailure failure;
  failure.version = 1;
  failure.provider_id = "p";
  failure.code = "QUOTA";
  failure.http_status = 429;
  failure.quota = repos::QuotaFailureDetail{std::nullopt, {{"daily", "24h", std::nullopt, true}}};
  QuotaRecovery recovery;
  recovery.version = 1;
  recovery.prompt = QuotaRecoveryPrompt::daily_free;
  recovery.next_selection = repos::ModelSelection{"prov", "mod"};
  DeliverySummary delivery;
  delivery.state = "delivered";
  delivery.primary_artifacts = 1;
  delivery.attachment_name_tokens = {"a"};

  return {
      {"run_started", RunStartedEvent{"r", "s"}, R"({"runId":"r","sessionId":"s","type":"run_started"})"},
      {"run_phase", RunPhaseEvent{"r", "sampling", std::nullopt, "m1"},
       R"({"autoResolvedModelId":"m1","phase":"sampling","runId":"r","type":"run_phase"})"},
      {"message_delta", MessageDeltaEvent{"r", "he"}, R"({"delta":"he","runId":"r","type":"message_delta"})"},
      {"attempt_reset", AttemptResetEvent{"r"}, R"({"runId":"r","type":"attempt_reset"})"},
      {"message_reset", MessageResetEvent{"r", "retry"}, R"({"reason":"retry","runId":"r","type":"message_reset"})"},
      {"message_final", MessageFinalEvent{"r", std::nullopt, "done.", false},
       R"({"interrupted":false,"runId":"r","text":"done.","type":"message_final"})"},
      {"thinking", ThinkingEvent{"r", "hm"}, R"({"runId":"r","text":"hm","type":"thinking"})"},
      {"todo_update", TodoUpdateEvent{"r", {{"1", "write", "pending", std::nullopt, ".md"}}},
       R"({"runId":"r","todos":[{"id":"1","status":"pending","text":"write","wantedExt":".md"}],"type":"todo_update"})"},
      {"planning_updated",
       PlanningUpdatedEvent{"r", "s", types::PlanningState::reconnaissance, "plan", std::nullopt, std::nullopt},
       R"({"decision":"plan","runId":"r","sessionId":"s","state":"reconnaissance","type":"planning_updated"})"},
      {"tool_call", ToolCallEvent{"r", "c1", "read_file", R"({"path":"a"})"},
       R"({"arguments":"{\"path\":\"a\"}","callId":"c1","name":"read_file","runId":"r","type":"tool_call"})"},
      {"tool_call_started", ToolCallStartedEvent{"r", "c1", "read_file"},
       R"({"callId":"c1","name":"read_file","runId":"r","type":"tool_call_started"})"},
      {"tool_result", ToolResultEvent{"r", "c1", "ok", std::nullopt},
       R"({"callId":"c1","result":"ok","runId":"r","type":"tool_result"})"},
      {"tool_result_error", ToolResultEvent{"r", "c1", "bad", true},
       R"({"callId":"c1","isError":true,"result":"bad","runId":"r","type":"tool_result"})"},
      {"tool_result_delta", ToolResultDeltaEvent{"r", "c1", "shell", "stdout", "x", std::nullopt},
       R"({"callId":"c1","channel":"stdout","delta":"x","name":"shell","runId":"r","type":"tool_result_delta"})"},
      {"background_job_status",
       BackgroundJobStatusEvent{"r", "s", "c1", "j1", BackgroundJobState::exited, -1, std::nullopt},
       R"({"callId":"c1","exitCode":-1,"jobId":"j1","runId":"r","sessionId":"s","state":"exited","type":"background_job_status"})"},
      {"ui_inner_step",
       UiInnerStepEvent{"r", "browser", 3, "click", std::nullopt, inf, std::nullopt, std::nullopt, 7, std::nullopt},
       R"({"confidence":null,"inputTokens":7,"operation":"click","runId":"r","step":3,"tool":"browser","type":"ui_inner_step"})"},
      {"permission_request",
       PermissionRequestEvent{"r", "q", "shell", "run ls", std::nullopt, 2, "run", nlohmann::json{{"b", 1}, {"a", 2}}},
       R"({"description":"run ls","metadata":{"a":2,"b":1},"permissionScope":"run","requestId":"q","riskTier":2,"runId":"r","tool":"shell","type":"permission_request"})"},
      {"permission_resolved", PermissionResolvedEvent{"r", "q", false, 1500, "s", PermissionOutcome::timed_out},
       R"({"approved":false,"outcome":"timed_out","requestId":"q","runId":"r","sessionId":"s","type":"permission_resolved","waitMs":1500})"},
      {"question_request_plain", QuestionRequestEvent{"r", "q", "Which?", {}, {}},
       R"({"options":[],"question":"Which?","requestId":"q","runId":"r","type":"question_request"})"},
      {"question_request_items",
       QuestionRequestEvent{"r", "q", "Which?", {"a"}, {{"i1", "Pick", std::nullopt, {}, true}}},
       R"({"options":["a"],"question":"Which?","questions":[{"id":"i1","multiSelect":true,"question":"Pick"}],"requestId":"q","runId":"r","type":"question_request"})"},
      {"question_resolved", QuestionResolvedEvent{"r", "q", true, 0, std::nullopt},
       R"({"answered":true,"requestId":"q","runId":"r","type":"question_resolved","waitMs":0})"},
      {"session_stats", SessionStatsEvent{"r", "s", 1, 2, 3, 4, 5, 6, std::nullopt, nan, std::nullopt, 0, 0},
       R"({"decodeTokPerSec":null,"inputTokens":0,"llmMs":3,"outputTokens":0,"runId":"r","sessionId":"s","steps":2,"toolMs":4,"turns":1,"type":"session_stats","waitApprovalMs":6,"waitUserMs":5})"},
      {"artifact",
       ArtifactEvent{"r", "a1", "document", "Report", "/o/r.docx", std::nullopt, 42, "primary", "document",
                     std::nullopt, false},
       R"({"artifactId":"a1","createdAt":42,"deliveryTier":"primary","kind":"document","path":"/o/r.docx","presentationKind":"document","runId":"r","tierProvisional":false,"title":"Report","type":"artifact"})"},
      {"artifact_delivered", ArtifactDeliveredEvent{"r", "/o/a.png", "a1", "outputs/a.png", 2, "ff", "image", 9, {}},
       R"({"artifactId":"a1","contentSha256":"ff","kind":"image","logicalPath":"outputs/a.png","path":"/o/a.png","revision":2,"runId":"r","sizeBytes":9,"type":"artifact_delivered"})"},
      {"session_renamed", SessionRenamedEvent{"r", "s", "T"},
       R"({"runId":"r","sessionId":"s","title":"T","type":"session_renamed"})"},
      {"delegate_started",
       DelegateStartedEvent{"r", "sub", "t", std::nullopt, "coder", 1, "r", std::nullopt, std::nullopt, std::nullopt},
       R"({"agentType":"coder","depth":1,"parentRunId":"r","runId":"r","subRunId":"sub","task":"t","type":"delegate_started"})"},
      {"delegate_finished",
       DelegateFinishedEvent{"r", "sub", "ok", "done", std::nullopt, 12, std::nullopt, std::nullopt, std::nullopt},
       R"({"durationMs":12,"runId":"r","status":"done","subRunId":"sub","summaryPreview":"ok","type":"delegate_finished"})"},
      {"context_usage", ContextUsageEvent{"r", "s", snapshot},
       R"({"runId":"r","sessionId":"s","snapshot":{"categories":[{"id":"sys","label":"System","labelKey":"ctx.sys","rawEstimatedTokens":5,"tokens":4}],"estimated":false,"freeTokens":0,"hardThresholdPercent":0.0,"inputSource":"est","measurementVersion":2,"projectionVersion":"p1","rawEstimatedTokens":0,"scope":"run","softThresholdPercent":0.0,"totalTokens":100,"usagePercent":null,"usedTokens":10,"windowSource":"model","workBudgetTokens":0,"workUsagePercent":0.0},"type":"context_usage"})"},
      {"context_compact",
       ContextCompactEvent{"r", "s", "k", "done", "auto", 100, 40, 60, 3, 6000, std::nullopt},
       R"({"compactId":"k","kind":"auto","messagesCompacted":3,"reductionBps":6000,"runId":"r","sessionId":"s","status":"done","tokensAfter":40,"tokensBefore":100,"tokensSaved":60,"type":"context_compact"})"},
      {"plan_presented",
       PlanPresentedEvent{"r", "s", std::nullopt, {{"Step", std::nullopt, repos::PresentedStepAcceptance{"file", "a.md", {}}}}},
       R"({"runId":"r","sessionId":"s","steps":[{"acceptance":{"kind":"file","path":"a.md"},"title":"Step"}],"type":"plan_presented"})"},
      {"retrying", RetryingEvent{"r", 1, 3, "overload", "openai", std::nullopt, "LLM_OVERLOAD", std::nullopt},
       R"({"attempt":1,"errorCode":"LLM_OVERLOAD","maxAttempts":3,"provider":"openai","reason":"overload","runId":"r","type":"retrying"})"},
      {"provider_switch", ProviderSwitchEvent{"r", "A", std::nullopt, "m1", "B", "b", "m2", "quota"},
       R"({"fromModel":"m1","fromProvider":"A","reason":"quota","runId":"r","toModel":"m2","toProvider":"B","toProviderId":"b","type":"provider_switch"})"},
      {"error", ErrorEvent{"r", "E", "boom", true, std::nullopt, std::nullopt, recovery, failure},
       R"({"code":"E","message":"boom","quotaFailure":{"code":"QUOTA","httpStatus":429,"providerId":"p","quota":{"blockedWindows":[{"quota":"daily","requestExceedsLimit":true,"window":"24h"}]},"version":1},"quotaRecovery":{"accountRecovery":"unknown","nextSelection":{"modelId":"mod","providerId":"prov"},"prompt":"dailyFree","retryCurrentRun":false,"version":1},"retryable":true,"runId":"r","type":"error"})"},
      {"done_bare", DoneEvent{"r"}, R"({"runId":"r","type":"done"})"},
      {"done_delivery",
       DoneEvent{"r", "finish", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt,
                 delivery, std::nullopt},
       R"({"delivery":{"attachmentNameTokens":["a"],"businessToolCalls":0,"confirmationUsed":false,"finishSettled":false,"primaryArtifacts":1,"state":"delivered","toolErrors":0},"runId":"r","sessionIdle":true,"stopPredicate":"finish","type":"done"})"},
      {"run_queue_update", RunQueueUpdateEvent{"r", "s", "added", {unbound}},
       R"({"items":[{"createdAt":5,"id":"q1","mode":"followUp","position":1024,"priority":0,"revision":1,"runId":null,"sessionId":"s","text":"hi","updatedAt":6}],"reason":"added","runId":"r","sessionId":"s","type":"run_queue_update"})"},
      {"user_message_injected", UserMessageInjectedEvent{"r", "s", "m", "hi", "queue"},
       R"({"content":"hi","messageId":"m","runId":"r","sessionId":"s","source":"queue","type":"user_message_injected"})"},
  };
}

TEST(RunEventJson, EveryKindHasItsExactWireForm) {
  std::set<RunEventKind> seen;
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire(c.event), c.text);
    EXPECT_EQ(serialize_run_event_text(c.event), c.text);
    seen.insert(c.event.kind());
    EXPECT_EQ(c.event.run_id(), "r");
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<RunEvent::Data>);
}

TEST(RunEventJson, KindNamesFollowTheDeclaredOrder) {
  EXPECT_EQ(run_event_kind_name(RunEvent(RunStartedEvent{}).kind()), "run_started");
  EXPECT_EQ(run_event_kind_name(RunEvent(UserMessageInjectedEvent{}).kind()), "user_message_injected");
  EXPECT_EQ(run_event_kind_name(RunEvent(ErrorEvent{}).kind()), "error");
  EXPECT_EQ(std::variant_size_v<RunEvent::Data>, 34u);
}

TEST(RunEventJson, PlanIsWrittenWithItsMembersInNameOrder) {
  types::PlanSpecV2 plan;
  plan.plan_id = "p1";
  plan.goal = "g";
  auto json = serialize_run_event(
      PlanningUpdatedEvent{"r", "s", types::PlanningState::ready, "plan", plan, "because"});
  ASSERT_TRUE(json);
  ASSERT_TRUE(json->contains("plan"));
  const auto& written = (*json)["plan"];
  EXPECT_EQ(written["planId"], "p1");
  std::string previous;
  for (const auto& [key, value] : written.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ((*json)["reason"], "because");
}

TEST(RunEventJson, InvalidUtf8IsRepairedSoTheFrameStaysWritable) {
  auto json = serialize_run_event(MessageDeltaEvent{"r", std::string("a\xff") + "b"});
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["delta"], "a\xEF\xBF\xBD"
                              "b");
  EXPECT_NO_THROW((void)json->dump());
}

// The text form is written without the tree; whatever an event holds, it must
// be the tree's dump byte for byte: repaired bytes, escapes, names set twice,
// non-finite numbers, nested values.
TEST(RunEventJson, TextFormIsTheTreesDumpWhateverTheEventHolds) {
  const std::string bad = std::string("a\xff\xc3") + "b";
  const std::string controls = "q\"\\\b\f\n\r\t\x01\x1f\x7f/\xe4\xb8\xad";
  ContextUsageSnapshot full;
  full.used_tokens = 1234;
  full.total_tokens = 128000;
  full.usage_percent = 0.9640625;
  full.estimated = true;
  full.free_tokens = 126766;
  full.soft_threshold_percent = 70;
  full.hard_threshold_percent = -std::numeric_limits<double>::infinity();
  full.work_budget_tokens = 57600;
  full.work_usage_percent = 2.1423611111111112;
  full.categories.push_back({"system", "\xe7\xb3\xbb\xe7\xbb\x9f", "ctx_usage_category_system", 10, 10, std::nullopt, {}});
  full.categories.push_back({"messages", bad, "ctx_usage_category_messages", 20, 21, "3",
                             {{"conversation", 5}, {"toolCalls", 6}, {controls, 7}}});
  full.categories.push_back({"empty", "", "", 0, 0, "", {}});
  full.measurement_version = 2;
  full.projection_version = "model-request-v2";
  full.input_source = "provider";
  full.window_source = "modelCatalog";
  full.scope = "request";
  full.raw_estimated_tokens = 31;
  full.calibration_residual_tokens = -17;
  full.request_generation = 9;
  full.request_fingerprint = controls;
  ContextUsageSnapshot blank;
  // Each optional member alone, a breakdown without a detail and the reverse.
  ContextUsageSnapshot residual_only = blank;
  residual_only.calibration_residual_tokens = 0;
  residual_only.categories.push_back({"messages", "m", "k", 1, 2, std::nullopt, {{"conversation", 0}}});
  ContextUsageSnapshot generation_only = blank;
  generation_only.request_generation = 0;
  generation_only.categories.push_back({"tools", "t", "k", 3, 4, "12", {}});
  ContextUsageSnapshot fingerprint_only = blank;
  fingerprint_only.request_fingerprint = "";
  fingerprint_only.calibration_residual_tokens = std::numeric_limits<std::int64_t>::min();

  const std::vector<std::pair<const char*, RunEvent>> cases = {
      {"invalid run id", MessageDeltaEvent{bad, "x"}},
      {"invalid and escaped texts", ToolCallEvent{"r", bad, controls, std::string("{\"a\":\"") + bad + "\"}"}},
      {"empty texts", MessageFinalEvent{"", "", "", true}},
      {"full snapshot", ContextUsageEvent{"r", bad, full}},
      {"blank snapshot", ContextUsageEvent{"r", "s", blank}},
      {"snapshot with a residual", ContextUsageEvent{"r", "s", residual_only}},
      {"snapshot with a generation", ContextUsageEvent{"r", "s", generation_only}},
      {"snapshot with a fingerprint", ContextUsageEvent{"r", "s", fingerprint_only}},
      {"large numbers", SessionStatsEvent{"r", "s", 4294967295u, 0, 18446744073709551615ull, 1, 2, 3, 0, 1e300, 255,
                                          9007199254740993ull, 0}},
      {"negative numbers", BackgroundJobStatusEvent{"r", "s", "c", "j", BackgroundJobState::killed, -2147483647 - 1,
                                                    0}},
      {"metadata with bad names and values",
       PermissionRequestEvent{"r", "q", "t", controls, bad, 0, std::nullopt,
                              nlohmann::json{{bad, {{"z", bad}, {"a", nlohmann::json::array({bad, 1.5, nullptr})}}},
                                             {"k", controls}}}},
      {"options with bad texts", QuestionRequestEvent{"r", "q", bad, {bad, controls, ""}, {}}},
      {"floats", UiInnerStepEvent{"r", "t", 0, "o", bad, 0.1, "m", std::nullopt, std::nullopt, 0}},
      {"todos", TodoUpdateEvent{"r", {{"1", bad, "done", std::nullopt, std::nullopt}}}},
  };
  for (const auto& [name, event] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(serialize_run_event_text(event), wire(event));
  }

  // Numbers the text writer formats itself: signs, zeros, exponents, extremes, halves of a percent.
  for (const double value : {0.0, -0.0, 100.0, 85.0, 92.99999999999999, 0.30000000000000004, 1e-7, 1e-5, 1e15, 1e16,
                             1e21, -1.5e-300, 5e-324, 1.7976931348623157e308, 123456789012345680.0,
                             std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(value);
    ContextUsageSnapshot snapshot;
    snapshot.usage_percent = value;
    snapshot.work_usage_percent = -value;
    EXPECT_EQ(serialize_run_event_text(ContextUsageEvent{"r", "s", snapshot}), wire(ContextUsageEvent{"r", "s", snapshot}));
    const RunEvent step = UiInnerStepEvent{"r", "t", 0, "o", std::nullopt, value, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt};
    EXPECT_EQ(serialize_run_event_text(step), wire(step));
  }
}

TEST(RunEventJson, CloneIsIndependent) {
  RunEvent original = TodoUpdateEvent{"r", {{"1", "a", "pending", std::nullopt, std::nullopt}}};
  RunEvent copy = clone_run_event(original);
  copy.get_if<TodoUpdateEvent>()->todos.clear();
  EXPECT_EQ(original.get_if<TodoUpdateEvent>()->todos.size(), 1u);
}

}  // namespace
}  // namespace hadrel::agent_runtime
