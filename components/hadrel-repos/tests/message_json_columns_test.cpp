#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/todo_item.hpp>

#include <gtest/gtest.h>

namespace hadrel::repos {

TEST(ToolCallsColumn, ReadsObjectsAndArrays) {
  auto calls = parse_tool_calls_column(
      R"([{"arguments":"{\"a\":1}","name":"read","id":"c1","providerData":null,"extra":[1]},)"
      R"([{"sig":"x"},"c2","write","{}"]])");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0], (ToolCall{.id = "c1", .name = "read", .arguments = R"({"a":1})"}));
  EXPECT_EQ((*calls)[1].provider_data, (nlohmann::json{{"sig", "x"}}));
  // providerData given as null is not written back; present data comes first.
  EXPECT_EQ(tool_calls_to_json(*calls),
            R"([{"id":"c1","name":"read","arguments":"{\"a\":1}"},)"
            R"({"providerData":{"sig":"x"},"id":"c2","name":"write","arguments":"{}"}])");
  EXPECT_EQ(parse_tool_calls_column("[]"), std::vector<ToolCall>{});
}

TEST(ToolCallsColumn, AnyErrorGivesNoList) {
  const std::optional<std::string_view> cases[] = {
      std::nullopt,
      "",
      "null",
      "{}",
      R"([{"id":"c1","name":"n","arguments":"{}"},{"id":"c2","name":"n"}])",
      R"([{"id":"c1","name":"n","arguments":{"a":1}}])",
      R"([{"id":"c1","id":"c1","name":"n","arguments":"{}"}])",
      R"([["c1","n","{}"]])",
      R"([] [])",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_tool_calls_column(text)) << text.value_or("<NULL>");
  auto strict = tool_calls_from_json(R"([{"id":"c2","name":"n"}])");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "missing field `arguments`");
}

TEST(AttachmentsColumn, ReadsAndWrites) {
  auto attachments = parse_attachments_column(
      R"([{"path":"/a","name":"a","kind":"image","size":0},["/b","b","file",-7,"/orig/b"]])");
  ASSERT_TRUE(attachments);
  ASSERT_EQ(attachments->size(), 2u);
  EXPECT_EQ((*attachments)[1], (Attachment{.path = "/b", .name = "b", .kind = "file", .size = -7,
                                           .original_path = "/orig/b"}));
  EXPECT_EQ(attachments_to_json(*attachments),
            R"([{"path":"/a","name":"a","kind":"image","size":0},)"
            R"({"path":"/b","name":"b","kind":"file","size":-7,"originalPath":"/orig/b"}])");
  for (std::string_view bad : {R"([{"path":"/a","name":"a","kind":"image","size":"1"}])",
                               R"([{"path":"/a","name":"a","kind":"image"}])", R"([["/a","a","image"]])",
                               R"([{"path":"/a","name":"a","kind":"image","size":1.5}])"}) {
    EXPECT_FALSE(parse_attachments_column(bad)) << bad;
  }
}

TEST(TodoList, ReadsLeniently) {
  auto items = decode_todo_items_json(
      R"([{"id":"1","text":"write","status":"pending","kind":null,"later":true},["2","draw","in_progress","delivery",".png"]])");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<TodoItem>{TodoItem{"1", "write", "pending", std::nullopt, std::nullopt},
                                           TodoItem{"2", "draw", "in_progress", "delivery", ".png"}}));
  EXPECT_EQ(encode_todo_items_json(*items),
            R"([{"id":"1","text":"write","status":"pending"},)"
            R"({"id":"2","text":"draw","status":"in_progress","kind":"delivery","wantedExt":".png"}])");
  EXPECT_EQ(encode_todo_items_json({}), "[]");
  for (std::string_view bad : {R"([{"id":"1","text":"t"}])", R"({"id":"1"})", R"([{"id":"1","text":"t","status":"s","status":"s"}])",
                               "nope", R"([["1","t"]])"}) {
    EXPECT_FALSE(decode_todo_items_json(bad)) << bad;
  }
  auto strict = todo_items_from_json(R"([{"id":"1","text":"t"}])");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "missing field `status`");
}

TEST(TaskEvidenceSnapshotDocument, ReadsWithEmptyArraysAndWritesAllKeys) {
  auto snapshot = parse_task_evidence_snapshot(R"({"updatedAt":5,"sessionId":"s","other":1})");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->session_id, "s");
  EXPECT_EQ(snapshot->updated_at, 5);
  EXPECT_TRUE(snapshot->files.empty());
  EXPECT_EQ(task_evidence_snapshot_to_json(*snapshot),
            R"({"sessionId":"s","updatedAt":5,"files":[],"previews":[],"connectors":[],"workflowRuns":[],"errors":[]})");

  auto full = parse_task_evidence_snapshot(
      R"({"sessionId":"s","updatedAt":-1,"files":[{"b":1,"a":2}],"errors":["x",null]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->errors.size(), 2u);
  EXPECT_EQ(parse_task_evidence_snapshot(task_evidence_snapshot_to_json(*full)), *full);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"sessionId":"s"})", "missing field `updatedAt`"},
      {R"({"sessionId":"s","updatedAt":"5"})", R"(invalid type: string "5", expected i64)"},
      {R"({"sessionId":"s","updatedAt":1,"files":{}})", "invalid type: map, expected a sequence"},
      {R"({"sessionId":"s","sessionId":"t","updatedAt":1})", "duplicate field `sessionId`"},
  };
  for (const auto& c : cases) {
    auto read = parse_task_evidence_snapshot(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
  EXPECT_FALSE(parse_task_evidence_snapshot(R"({"sessionId":"s","updatedAt":1} x)"));
}

}  // namespace hadrel::repos
