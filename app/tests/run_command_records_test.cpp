#include <hadrel_lib/host/product_dispatch/run_command_records.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::product_dispatch {
namespace run_command_records_test {

TEST(RunCommandRecords, QueueItemIsKeySortedWithNullRunAndConsumedOnlyWhenSet) {
  repos::RunInputItem item;
  item.id = "qi_1_a";
  item.session_id = "s1";
  item.mode = types::RunInputMode::follow_up;
  item.text = "more";
  item.position = 1024;
  item.revision = 1;
  item.created_at = 5;
  item.updated_at = 6;
  EXPECT_EQ(run_input_item_to_json(item).dump(),
            R"({"createdAt":5,"id":"qi_1_a","mode":"followUp","position":1024,"priority":0,"revision":1,)"
            R"("runId":null,"sessionId":"s1","text":"more","updatedAt":6})");

  item.run_id = "r1";
  item.consumed = "question";
  const auto consumed = run_input_items_to_json({item});
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0]["runId"], "r1");
  EXPECT_EQ(consumed[0]["consumed"], "question");
}

TEST(RunCommandRecords, MessageLeavesOutAbsentMembersAndKeepsProviderData) {
  repos::MessageRecord plain;
  plain.id = "m1";
  plain.session_id = "s1";
  plain.role = "user";
  plain.content = "hi";
  plain.created_at = 7;

  repos::MessageRecord full = plain;
  full.id = "m2";
  full.run_id = "r1";
  full.tool_calls = std::vector<repos::ToolCall>{{"c1", "read_file", "{}", std::nullopt}};
  full.tool_call_id = "c0";
  full.thinking = "hmm";
  full.tool_is_error = false;
  full.source = "user";
  full.provider_data = nlohmann::json{{"x", 1}};

  const auto json = messages_to_json({plain, full});
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].dump(), R"({"content":"hi","createdAt":7,"id":"m1","role":"user","sessionId":"s1"})");
  for (const char* key : {"runId", "toolCallId", "thinking", "toolIsError", "source"})
    EXPECT_TRUE(json[1].contains(key)) << key;
  EXPECT_EQ(json[1]["providerData"], (nlohmann::json{{"x", 1}}));
  EXPECT_EQ(json[1]["toolCalls"][0]["name"], "read_file");
  EXPECT_FALSE(json[1].contains("attachments"));
  EXPECT_FALSE(json[1].contains("runHints"));
}

repos::ArtifactRecord artifact(std::string id, std::string path) {
  repos::ArtifactRecord record;
  record.id = std::move(id);
  record.session_id = "s1";
  record.kind = "file";
  record.title = "t";
  record.path = std::move(path);
  repos::classify_artifact_record(record);
  return record;
}

TEST(RunCommandRecords, ArtifactOptionalMembersAndPrimaryFilter) {
  auto report = artifact("a1", "/w/outputs/report.docx");
  auto scratch = artifact("a2", "/w/work/notes.tmp");
  ASSERT_EQ(report.artifact_class.role, types::ArtifactRole::primary);
  ASSERT_NE(scratch.artifact_class.role, types::ArtifactRole::primary);

  const auto json = artifacts_to_json({report});
  ASSERT_EQ(json.size(), 1u);
  EXPECT_TRUE(json[0]["runId"].is_null());
  EXPECT_FALSE(json[0].contains("contentSha256"));
  EXPECT_FALSE(json[0].contains("artifactPurpose"));
  EXPECT_EQ(json[0]["deliveryTier"], "primary");
  EXPECT_EQ(json[0]["presentationKind"], "document");
  EXPECT_EQ(json[0]["artifactId"], "a1");

  report.content_sha256 = "abc";
  report.artifact_purpose = types::ArtifactPurpose::deliverable;
  const auto with = artifacts_to_json({report});
  EXPECT_EQ(with[0]["contentSha256"], "abc");
  EXPECT_EQ(with[0]["artifactPurpose"], "deliverable");

  EXPECT_EQ(keep_primary_artifacts({report, scratch}, false).size(), 1u);
  EXPECT_EQ(keep_primary_artifacts({report, scratch}, true).size(), 2u);
}

TEST(RunCommandRecords, SubagentRunAndDetailForms) {
  repos::SubagentRunRecord run;
  run.id = "sub1";
  run.parent_run_id = "r1";
  run.root_run_id = "r1";
  run.session_id = "s1";
  run.status = "running";
  const auto runs = subagent_runs_to_json({run});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].size(), 17u);
  for (const char* key : {"finishedAt", "error", "workDir", "deliveryKey", "reportPreview", "boundTaskId"})
    EXPECT_TRUE(runs[0][key].is_null()) << key;

  repos::SubagentRunDetail detail;
  detail.id = "sub1";
  detail.report = "preview text";
  detail.report_source = "preview";
  detail.truncated = true;
  detail.events.push_back(repos::SubagentEventRecord{3, "status", "started", 9, std::nullopt, "c1", true, std::nullopt});
  detail.has_events = true;
  const auto json = subagent_run_detail_to_json(detail);
  EXPECT_EQ(json["reportSource"], "preview");
  EXPECT_EQ(json["report"], "preview text");
  EXPECT_EQ(json["truncated"], true);
  EXPECT_EQ(json["processAvailable"], true);
  EXPECT_EQ(json["run"].size(), 13u);
  EXPECT_FALSE(json["run"].contains("workDir"));
  EXPECT_EQ(json["events"][0].dump(),
            R"({"callId":"c1","createdAt":9,"isError":true,"kind":"status","seq":3,"statusCode":null,)"
            R"("summary":"started","toolName":null})");

  repos::SubagentRunDetail bare;
  bare.report_source = "none";
  const auto none = subagent_run_detail_to_json(bare);
  EXPECT_TRUE(none["report"].is_null());
  EXPECT_EQ(none["truncated"], false);
  EXPECT_EQ(none["processAvailable"], false);
}

TEST(RunCommandRecords, FileBackupForm) {
  util::FileBackupEntry entry{"baseline:/d/x", util::FileBackupKind::Baseline, "/w/a.txt", "/d/x/original.bin", 42};
  EXPECT_EQ(file_backup_to_json(entry).dump(),
            R"({"backupPath":"/d/x/original.bin","id":"baseline:/d/x","kind":"baseline","sourcePath":"/w/a.txt",)"
            R"("updatedAt":42})");
}

}  // namespace run_command_records_test
}  // namespace hadrel::app::product_dispatch
