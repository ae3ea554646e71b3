#include <gtest/gtest.h>

#include <device_agent/result_forms.hpp>
#include <device_agent/rpc_envelope.hpp>

namespace hadrel::device_agent {
namespace {

RpcRunView results_pending_run() {
  RpcRunView run;
  run.run_id = "r1";
  run.session_id = "s1";
  run.source = "local";
  run.status = "queued";
  run.mode = "execute";
  run.state_version = 3;
  run.generation = 1;
  run.created_at = 1700000000000;
  run.updated_at = 1700000000005;
  return run;
}

TEST(ResultForms, RunViewLeavesAbsentMembersOut) {
  EXPECT_EQ(to_json(results_pending_run()).dump(),
            R"({"createdAt":1700000000000,"generation":1,"mode":"execute","runId":"r1","sessionId":"s1",)"
            R"("source":"local","stateVersion":3,"status":"queued","updatedAt":1700000000005})");

  auto failed = results_pending_run();
  failed.status = "failed";
  failed.started_at = 10;
  failed.finished_at = 20;
  failed.error_code = "E";
  failed.error_message = "boom";
  failed.primary_cause_journal_id = 99;
  EXPECT_EQ(to_json(failed).dump(),
            R"({"createdAt":1700000000000,"errorCode":"E","errorMessage":"boom","finishedAt":20,"generation":1,)"
            R"("mode":"execute","primaryCauseJournalId":99,"runId":"r1","sessionId":"s1","source":"local",)"
            R"("startedAt":10,"stateVersion":3,"status":"failed","updatedAt":1700000000005})");

  EXPECT_EQ(run_get_result(std::nullopt).dump(), "null");
  EXPECT_EQ(run_get_result(results_pending_run()), to_json(results_pending_run()));
}

TEST(ResultForms, RunEventsAreAnArrayEvenWhenEmpty) {
  EXPECT_EQ(run_events_result({}).dump(), "[]");
  RpcRunEventView event;
  event.journal_id = 42;
  event.run_id = "r1";
  event.session_id = "s1";
  event.event_type = "tool_call";
  event.state_version = 4;
  event.generation = 1;
  event.schema_version = 2;
  event.payload = nlohmann::json{{"type", "tool_call"}, {"args", {{"z", 1}, {"a", nullptr}}}};
  event.created_at = 7;
  EXPECT_EQ(run_events_result({event}).dump(),
            R"([{"createdAt":7,"eventType":"tool_call","generation":1,"journalId":42,)"
            R"("payload":{"args":{"a":null,"z":1},"type":"tool_call"},"runId":"r1","schemaVersion":2,)"
            R"("sessionId":"s1","stateVersion":4}])");
}

TEST(ResultForms, MessageViewWritesStoredDocumentsOnlyWhenSet) {
  RpcMessageView user;
  user.id = "m1";
  user.session_id = "s1";
  user.role = "user";
  user.content = "hi";
  user.created_at = 5;
  EXPECT_EQ(to_json(user).dump(), R"({"content":"hi","createdAt":5,"id":"m1","role":"user","sessionId":"s1"})");

  user.run_hints = nlohmann::json{{"model", "m"}};
  user.source = "desktop";
  EXPECT_EQ(to_json(user).dump(),
            R"({"content":"hi","createdAt":5,"id":"m1","role":"user","runHints":{"model":"m"},"sessionId":"s1",)"
            R"("source":"desktop"})");

  RpcMessageView tool;
  tool.id = "m2";
  tool.session_id = "s1";
  tool.role = "assistant";
  tool.content = "";
  tool.run_id = "r1";
  tool.tool_calls = nlohmann::json::array({{{"id", "c1"}, {"name", "read"}}});
  tool.tool_call_id = "c0";
  tool.thinking = "...";
  tool.tool_is_error = false;
  tool.attachments = nlohmann::json::array();
  tool.created_at = 6;
  EXPECT_EQ(session_messages_result({tool}).dump(),
            R"([{"attachments":[],"content":"","createdAt":6,"id":"m2","role":"assistant","runId":"r1",)"
            R"("sessionId":"s1","thinking":"...","toolCallId":"c0","toolCalls":[{"id":"c1","name":"read"}],)"
            R"("toolIsError":false}])");
  EXPECT_EQ(session_messages_result({}).dump(), "[]");
}

TEST(ResultForms, SmallResultObjects) {
  EXPECT_EQ(run_start_result("run-1").dump(), R"({"runId":"run-1"})");
  EXPECT_EQ(status_result("shutting_down").dump(), R"({"status":"shutting_down"})");
  EXPECT_EQ(resolved_result(true).dump(), R"({"resolved":true})");
  EXPECT_EQ(deleted_result(false).dump(), R"({"deleted":false})");
  EXPECT_EQ(stopped_result(true).dump(), R"({"stopped":true})");
  EXPECT_EQ(conversation_acceptance_result("op-1", "s-1").dump(), R"({"operationId":"op-1","sessionId":"s-1"})");
}

TEST(ResultForms, ResultInsideAResponseFrame) {
  std::string out;
  ASSERT_TRUE(encode_rpc_response(RpcResponse{RequestId{std::string("q")}, deleted_result(false)}, out));
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":"q","result":{"deleted":false}})");
}

}  // namespace
}  // namespace hadrel::device_agent
