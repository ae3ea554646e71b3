#include <gtest/gtest.h>

#include <hadrel_repos/plan_spec_written_form.hpp>
#include <hadrel_repos/run_event_payloads.hpp>
#include <limits>

namespace hadrel::repos {
namespace run_event_payloads_test {

using Json = nlohmann::ordered_json;

Json event(RunEventKind kind) {
  Json object = Json::object();
  serialize_event_type(object, kind);
  return object;
}

TEST(RunEventPayloads, TypeTagOpensTheObject) {
  EXPECT_EQ(event(RunEventKind::run_started).dump(), R"({"type":"run_started"})");
  EXPECT_EQ(event(RunEventKind::background_job_status).dump(), R"({"type":"background_job_status"})");
  EXPECT_EQ(event(RunEventKind::user_message_injected).dump(), R"({"type":"user_message_injected"})");
}

TEST(RunEventPayloads, TodoItemsKeepOptionalKeysOut) {
  Json e = event(RunEventKind::todo_update);
  serialize_todos_member(e, {});
  EXPECT_EQ(e.dump(), R"({"type":"todo_update","todos":[]})");
  const std::vector<TodoItem> items = {{"1", "a", "pending", std::nullopt, std::nullopt},
                                       {"2", "b", "weird", "file", ".md"}};
  EXPECT_EQ(serialize_todo_items(items).dump(),
            R"([{"id":"1","text":"a","status":"pending"},)"
            R"({"id":"2","text":"b","status":"weird","kind":"file","wantedExt":".md"}])");
}

TEST(RunEventPayloads, PlanningStateAndPlan) {
  Json e = event(RunEventKind::planning_updated);
  serialize_planning_state_member(e, types::PlanningState::reconnaissance);
  serialize_plan_member(e, std::nullopt);
  EXPECT_EQ(e.dump(), R"({"type":"planning_updated","state":"reconnaissance","plan":null})");
  types::PlanSpecV2 plan;
  plan.plan_id = "p";
  serialize_plan_member(e, plan);
  EXPECT_EQ(e["plan"]["planId"], "p");
  EXPECT_EQ(e["plan"]["steps"], Json::array());
}

TEST(RunEventPayloads, BackgroundJobStateAndExitCode) {
  Json e = event(RunEventKind::background_job_status);
  serialize_job_state_member(e, BackgroundJobState::killed);
  serialize_exit_code_member(e, -1);
  EXPECT_EQ(e.dump(), R"({"type":"background_job_status","state":"killed","exitCode":-1})");
}

TEST(RunEventPayloads, PermissionMetadataAndOutcome) {
  Json e = event(RunEventKind::permission_request);
  serialize_metadata_member(e, nlohmann::json::parse(R"({"z":1,"a":{"y":[1,"x"],"b":null}})"));
  EXPECT_EQ(e.dump(), R"({"type":"permission_request","metadata":{"a":{"b":null,"y":[1,"x"]},"z":1}})");
  Json resolved = event(RunEventKind::permission_resolved);
  serialize_permission_outcome_member(resolved, PermissionOutcome::timed_out);
  EXPECT_EQ(resolved.dump(), R"({"type":"permission_resolved","outcome":"timed_out"})");
}

TEST(RunEventPayloads, QuestionsWithAndWithoutOptions) {
  UserQuestion bare{"q1", "Which?", std::nullopt, {}, false};
  UserQuestion full{"q2", "Pick", "H", {{"A", std::nullopt}, {"B", "second"}}, true};
  Json e = event(RunEventKind::question_request);
  serialize_questions_member(e, {bare, full});
  e["options"] = serialize_string_list({});
  EXPECT_EQ(e.dump(), R"({"type":"question_request","questions":[{"id":"q1","question":"Which?","multiSelect":false},)"
                      R"({"id":"q2","question":"Pick","header":"H","options":[{"label":"A"},)"
                      R"({"label":"B","description":"second"}],"multiSelect":true}],"options":[]})");
}

TEST(RunEventPayloads, ContextSnapshotAllKeysInOrder) {
  ContextUsageSnapshot snapshot;
  snapshot.used_tokens = 10;
  snapshot.total_tokens = 100;
  snapshot.usage_percent = 10.5;
  snapshot.estimated = true;
  snapshot.free_tokens = 90;
  snapshot.soft_threshold_percent = 70;
  snapshot.hard_threshold_percent = 90;
  snapshot.work_budget_tokens = 80;
  snapshot.work_usage_percent = 12.5;
  snapshot.categories = {{"sys", "System", "ctx.sys", 4, 5, "d", {{"a", 2}}}, {"msg", "Msgs", "ctx.msg", 6, 6, {}, {}}};
  snapshot.measurement_version = 2;
  snapshot.projection_version = "v1";
  snapshot.input_source = "request";
  snapshot.window_source = "model";
  snapshot.scope = "session";
  snapshot.raw_estimated_tokens = 11;
  snapshot.calibration_residual_tokens = -3;
  snapshot.request_generation = 7;
  snapshot.request_fingerprint = "fp";
  Json e = event(RunEventKind::context_usage);
  serialize_context_snapshot_member(e, snapshot);
  EXPECT_EQ(e.dump(),
            R"({"type":"context_usage","snapshot":{"usedTokens":10,"totalTokens":100,"usagePercent":10.5,)"
            R"("estimated":true,"freeTokens":90,"softThresholdPercent":70.0,"hardThresholdPercent":90.0,)"
            R"("workBudgetTokens":80,"workUsagePercent":12.5,"categories":[{"id":"sys","label":"System",)"
            R"("labelKey":"ctx.sys","tokens":4,"rawEstimatedTokens":5,"detail":"d","breakdown":[{"id":"a",)"
            R"("rawEstimatedTokens":2}]},{"id":"msg","label":"Msgs","labelKey":"ctx.msg","tokens":6,)"
            R"("rawEstimatedTokens":6}],"measurementVersion":2,"projectionVersion":"v1","inputSource":"request",)"
            R"("windowSource":"model","scope":"session","rawEstimatedTokens":11,"calibrationResidualTokens":-3,)"
            R"("requestGeneration":7,"requestFingerprint":"fp"}})");
}

TEST(RunEventPayloads, ContextSnapshotNonFiniteAndEmpty) {
  ContextUsageSnapshot snapshot;
  snapshot.usage_percent = std::numeric_limits<double>::quiet_NaN();
  snapshot.work_usage_percent = std::numeric_limits<double>::infinity();
  const Json j = serialize_context_usage_snapshot(snapshot);
  EXPECT_TRUE(j["usagePercent"].is_null());
  EXPECT_TRUE(j["workUsagePercent"].is_null());
  EXPECT_EQ(j["categories"], Json::array());
  for (const char* key : {"calibrationResidualTokens", "requestGeneration", "requestFingerprint"})
    EXPECT_FALSE(j.contains(key)) << key;
}

TEST(RunEventPayloads, PresentedPlanSteps) {
  Json e = event(RunEventKind::plan_presented);
  serialize_presented_plan_steps_member(e, {});
  EXPECT_EQ(e["steps"], Json::array());
  serialize_presented_plan_steps_member(
      e, {{"Only title", std::nullopt, std::nullopt}, {"T", "D", PresentedStepAcceptance{"file", "a.md", "exists"}}});
  EXPECT_EQ(e["steps"].dump(), R"([{"title":"Only title"},{"title":"T","detail":"D",)"
                               R"("acceptance":{"kind":"file","path":"a.md","expect":"exists"}}])");
}

TEST(RunEventPayloads, QuotaRecoveryAndFailure) {
  Json e = event(RunEventKind::error);
  serialize_quota_recovery_member(
      e, {1, QuotaRecoveryPrompt::daily_free, true, ModelSelection{"p", "m"}, AccountRecovery::recharge});
  serialize_quota_failure_member(e, {1, "p", "quota_exceeded", std::nullopt, std::nullopt});
  EXPECT_EQ(e.dump(), R"({"type":"error","quotaRecovery":{"version":1,"prompt":"dailyFree","retryCurrentRun":true,)"
                      R"("nextSelection":{"providerId":"p","modelId":"m"},"accountRecovery":"recharge"},)"
                      R"("quotaFailure":{"version":1,"providerId":"p","code":"quota_exceeded"}})");

  QuotaFailure failure{
      2, "p", "c", 429,
      QuotaFailureDetail{"t0", {{"daily", "24h", std::nullopt, true}, {"weekly", "7d", "t1", std::nullopt}}}};
  Json with_detail = Json::object();
  serialize_quota_failure_member(with_detail, failure);
  EXPECT_EQ(with_detail.dump(),
            R"({"quotaFailure":{"version":2,"providerId":"p","code":"c","httpStatus":429,"quota":{"resetsAt":"t0",)"
            R"("blockedWindows":[{"quota":"daily","window":"24h","requestExceedsLimit":true},)"
            R"({"quota":"weekly","window":"7d","resetsAt":"t1"}]}}})");
  Json empty_detail = Json::object();
  serialize_quota_failure_member(empty_detail, {1, "p", "c", std::nullopt, QuotaFailureDetail{}});
  EXPECT_EQ(empty_detail["quotaFailure"]["quota"], Json::object());
}

TEST(RunEventPayloads, DeliverySummaryOptionalMembers) {
  DeliverySummary summary{"delivered", 3, 1, 0, true, false, std::nullopt, std::nullopt, {}, {}};
  Json bare = Json::object();
  serialize_delivery_member(bare, summary);
  EXPECT_EQ(bare.dump(), R"({"delivery":{"state":"delivered","businessToolCalls":3,"primaryArtifacts":1,)"
                         R"("toolErrors":0,"confirmationUsed":true,"finishSettled":false}})");
  summary.attachment_write_granted = 2;
  summary.attachment_read_observed = false;
  summary.attachment_name_tokens = {"a"};
  summary.primary_title_tokens = {"t", "u"};
  Json full = Json::object();
  serialize_delivery_member(full, summary);
  EXPECT_EQ(full["delivery"].dump(),
            R"({"state":"delivered","businessToolCalls":3,"primaryArtifacts":1,"toolErrors":0,)"
            R"("confirmationUsed":true,"finishSettled":false,"attachmentWriteGranted":2,)"
            R"("attachmentReadObserved":false,"attachmentNameTokens":["a"],"primaryTitleTokens":["t","u"]})");
}

TEST(RunEventPayloads, RunInputItems) {
  RunInputItem unbound{"i1", "s1", std::nullopt, types::RunInputMode::follow_up, "hi", 0, 1, 2, -5, 6, std::nullopt};
  RunInputItem bound{"i2", "s1", "r1", types::RunInputMode::next_turn, "x", 1, 0, 0, 0, 0, "run"};
  EXPECT_EQ(serialize_run_input_item(unbound).dump(),
            R"({"id":"i1","sessionId":"s1","runId":null,"mode":"followUp","text":"hi","position":0,)"
            R"("priority":1,"revision":2,"createdAt":-5,"updatedAt":6})");
  const Json list = serialize_run_input_items({bound});
  EXPECT_EQ(list[0]["runId"], "r1");
  EXPECT_EQ(list[0]["mode"], "nextTurn");
  EXPECT_EQ(list[0]["consumed"], "run");
  Json e = event(RunEventKind::run_queue_update);
  serialize_run_queue_items_member(e, {});
  EXPECT_EQ(e.dump(), R"({"type":"run_queue_update","items":[]})");
}

TEST(RunEventPayloads, OptionalScalarWritersWriteNullForNone) {
  Json j = Json::object();
  serialize_optional_flag_member(j, "f", true);
  serialize_optional_u64_member(j, "u64", std::numeric_limits<std::uint64_t>::max());
  serialize_optional_f64_member(j, "f64", 0.25);
  serialize_optional_f64_member(j, "inf", -std::numeric_limits<double>::infinity());
  serialize_optional_u8_member(j, "u8", std::uint8_t{255});
  serialize_optional_u16_member(j, "u16", std::nullopt);
  serialize_optional_u32_member(j, "u32", 7u);
  serialize_optional_i64_member(j, "i64", std::numeric_limits<std::int64_t>::min());
  serialize_i64_member(j, "rev", -1);
  EXPECT_EQ(j.dump(), R"({"f":true,"u64":18446744073709551615,"f64":0.25,"inf":null,"u8":255,"u16":null,)"
                      R"("u32":7,"i64":-9223372036854775808,"rev":-1})");
}

TEST(RunEventPayloads, EnumerationWords) {
  EXPECT_EQ(word_of(BackgroundJobState::unknown), "unknown");
  EXPECT_EQ(word_of(PermissionOutcome::cancelled), "cancelled");
  EXPECT_EQ(word_of(QuotaRecoveryPrompt::both), "both");
  EXPECT_EQ(word_of(AccountRecovery::join), "join");
  EXPECT_EQ(run_input_mode_json_word(types::RunInputMode::steer), "steer");
  EXPECT_EQ(word_of(RunEventKind::context_compact), "context_compact");
}

}  // namespace run_event_payloads_test
}  // namespace hadrel::repos
