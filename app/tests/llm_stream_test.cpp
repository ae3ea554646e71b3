#include <hadrel_lib/agent/run/llm_stream.hpp>

#include <gtest/gtest.h>

#include "run_event_recorder.hpp"

namespace hadrel::app::agent_run {
namespace llm_stream_test {

using nlohmann::json;
using namespace std::chrono_literals;
using run_event_recorder::ManualClock;
using run_event_recorder::RecordingRunEventSink;

class RecordingPreviewSink final : public WritePreviewSink {
 public:
  void send(WritePreviewRecord record) override { records.push_back(std::move(record)); }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& r : records)
      if (const auto* t = std::get_if<T>(&r)) out.push_back(*t);
    return out;
  }
  std::vector<WritePreviewRecord> records;
};

class StreamItems : public ::testing::Test {
 protected:
  RecordingRunEventSink sink;
  ManualClock clock;
  StreamBuffers buffers = StreamBuffers::fresh(clock.now());
  std::shared_ptr<RecordingPreviewSink> previews = std::make_shared<RecordingPreviewSink>();
  WritePreviewScope scope{"scope-1", "call-set", "/work/run", resolve_preview_path, previews, {}};
  StreamItemHandler handler{sink, "r1", buffers, &scope, [this] { return clock.now(); }};

  void text(const std::string& t) { handler.handle(llm::TextDelta{t}); }
  void reasoning(const std::string& t) { handler.handle(llm::ReasoningDelta{t}); }
  void call(std::uint64_t index, const std::string& name, const std::string& id = "c1") {
    handler.handle(llm::ToolCallStart{id, name, index});
  }
  void args(std::uint64_t index, const std::string& t) { handler.handle(llm::ToolCallArgumentsDelta{t, index}); }
};

TEST_F(StreamItems, TextIsCoalescedBySixteenBytesOrSixteenMilliseconds) {
  text("aaaaa");
  clock.advance(5ms);
  text("bbbbb");
  clock.advance(5ms);
  text("ccccc");
  EXPECT_TRUE(sink.json().empty());  // 15 bytes in 10 ms
  text("d");
  ASSERT_EQ(sink.json().size(), 1u);
  EXPECT_EQ(sink.json()[0], (json{{"type", "message_delta"}, {"runId", "r1"}, {"delta", "aaaaabbbbbcccccd"}}));
  EXPECT_TRUE(buffers.streamed);

  text("e");
  clock.advance(15ms);
  text("f");
  EXPECT_EQ(sink.json().size(), 1u);
  clock.advance(1ms);
  text("g");  // 16 ms after the last flush
  ASSERT_EQ(sink.of_type("message_delta").size(), 2u);
  EXPECT_EQ(sink.of_type("message_delta")[1]["delta"], "efg");
  EXPECT_EQ(buffers.visible_text, "aaaaabbbbbcccccdefg");
}

// A stream that stalls after a short delta: the held text goes out once its
// interval is up, without waiting for another item; text of a real tool call never does.
TEST_F(StreamItems, HeldTextIsFlushedWhenItsIntervalIsUpWithoutAnotherItem) {
  text("partial");
  reasoning("thinking it over");
  handler.flush_held();
  EXPECT_TRUE(sink.of_type("message_delta").empty());  // younger than 16 ms
  clock.advance(16ms);
  handler.flush_held();
  ASSERT_EQ(sink.of_type("message_delta").size(), 1u);
  EXPECT_EQ(sink.of_type("message_delta")[0]["delta"], "partial");
  EXPECT_EQ(sink.of_type("thinking").size(), 1u);
  EXPECT_TRUE(buffers.streamed);
  handler.flush_held();
  EXPECT_EQ(sink.of_type("message_delta").size(), 1u);  // nothing held any more

  call(0, "write_file");
  text("hidden");
  clock.advance(16ms);
  handler.flush_held();
  EXPECT_EQ(sink.of_type("message_delta").size(), 1u);
}

TEST_F(StreamItems, RealToolCallWithdrawsItsCompanionText) {
  text("Let me look at the file now.");  // 28 bytes: flushed at once
  call(0, "read_file", "call_7");
  text(" more words after the call");
  EXPECT_EQ(sink.types(),
            (std::vector<std::string>{"message_delta", "message_reset", "run_phase", "tool_call_started"}));
  EXPECT_EQ(sink.json()[1], (json{{"type", "message_reset"}, {"runId", "r1"}, {"reason", "tool_companion"}}));
  EXPECT_EQ(sink.json()[2],
            (json{{"type", "run_phase"}, {"runId", "r1"}, {"phase", "verifying"}, {"detail", "read_file"}}));
  EXPECT_EQ(sink.json()[3],
            (json{{"type", "tool_call_started"}, {"runId", "r1"}, {"callId", "call_7"}, {"name", "read_file"}}));
  EXPECT_EQ(buffers.visible_text, "Let me look at the file now. more words after the call");
  EXPECT_FALSE(buffers.streamed);
  EXPECT_TRUE(buffers.real_tool_call);
}

TEST_F(StreamItems, CompanionToolsKeepTheText) {
  for (const char* name : {"think", "finish", "ask_user", "leave"}) {
    sink.clear();
    buffers = StreamBuffers::fresh(clock.now());
    text("An answer that is long enough.");
    call(0, name);
    EXPECT_TRUE(sink.of_type("message_reset").empty()) << name;
    EXPECT_TRUE(buffers.streamed) << name;
    EXPECT_FALSE(buffers.real_tool_call) << name;
  }
  EXPECT_EQ(tool_phase("finish"), "finalizing");
  EXPECT_EQ(tool_phase("ask_user"), "waiting_user");
}

TEST_F(StreamItems, PendingTextUnshownIsDroppedWithoutReset) {
  text("short");
  call(0, "run_command");
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"run_phase", "tool_call_started"}));
  EXPECT_TRUE(buffers.pending_text.empty());
}

TEST_F(StreamItems, EachToolCallIsAnnouncedOnce) {
  call(0, "grep_files");
  reasoning("thinking...");  // held: 11 bytes
  call(0, "grep_files");     // same index: nothing, reasoning stays pending
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"run_phase", "tool_call_started"}));
  EXPECT_EQ(buffers.pending_reasoning, "thinking...");
  call(1, "grep_files", "");  // a new call without id: phase only
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"run_phase", "tool_call_started", "thinking", "run_phase"}));
  call(2, "");  // no name: nothing shown
  EXPECT_EQ(sink.json().size(), 4u);
}

TEST_F(StreamItems, ReasoningWithoutMeaningIsDropped) {
  reasoning("\u2026\u2026\u2026\u2026\u2026\u2026");  // 18 bytes of ellipses
  EXPECT_TRUE(sink.json().empty());
  EXPECT_TRUE(buffers.pending_reasoning.empty());
  reasoning("\uFF1A\uFF1A\uFF1A\uFF1A\uFF1A\uFF1A");
  EXPECT_TRUE(sink.json().empty());
  reasoning("\uFF0C\uFF0C\uFF0C\uFF0C\uFF0C\uFF0C");  // full-width commas count
  ASSERT_EQ(sink.json().size(), 1u);
  EXPECT_EQ(sink.json()[0]["type"], "thinking");
  EXPECT_EQ(buffers.reasoning.size(), 54u);
}

TEST_F(StreamItems, TextFlushesPendingReasoningFirst) {
  reasoning("plan");
  text("Hi");
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"thinking"}));
  EXPECT_EQ(buffers.pending_text, "Hi");
}

TEST(StreamTextRules, MeaningfulCharacters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {" \n\t\u3000", false},
      {"...!?-_()[]{}~`'\"", false},
      {"\u00B7\u3001\u3002\u300C\u3011\uFF01\uFF1A\uFF1B\uFF1F\u2013\u2014\u2026", false},
      {"\uFF0C", true},
      {"\uFF08", true},
      {"a", true},
      {"\u4E2D", true},
      {"  ...x", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_meaningful_char(text), expected) << text;
}

TEST(StreamTextRules, ToolPhases) {
  EXPECT_EQ(tool_phase("update_todos"), "planning");
  EXPECT_EQ(tool_phase("knowledge_graph_query"), "verifying");
  EXPECT_EQ(tool_phase("office_export_pdf"), "generating");
  EXPECT_EQ(tool_phase("Write_File"), "executing");
  EXPECT_EQ(tool_phase("web_fetch"), "executing");
}

TEST(StreamTextRules, SnapshotsStreamTheTailOrCorrect) {
  RecordingRunEventSink sink;
  std::string buffer;
  SteadyTime last{};
  bool streamed = false;
  merge_text_snapshot(sink, "r1", buffer, last, SteadyTime{}, "", "Hel", streamed, false);
  merge_text_snapshot(sink, "r1", buffer, last, SteadyTime{}, "Hel", "Hello", streamed, false);
  merge_text_snapshot(sink, "r1", buffer, last, SteadyTime{}, "Hello", "Hello", streamed, false);
  merge_text_snapshot(sink, "r1", buffer, last, SteadyTime{}, "Hello", "Help", streamed, false);
  const auto events = sink.json();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["delta"], "Hel");
  EXPECT_EQ(events[1]["delta"], "lo");
  EXPECT_EQ(events[2], (json{{"type", "message_reset"}, {"runId", "r1"}, {"reason", "correction"}}));
  EXPECT_EQ(events[3]["delta"], "Help");
  EXPECT_TRUE(streamed);

  // A restart sends the snapshot whole; an empty one sends nothing.
  sink.clear();
  merge_text_snapshot(sink, "r1", buffer, last, SteadyTime{}, "Help", "Again", streamed, true);
  merge_text_snapshot(sink, "r1", buffer, last, SteadyTime{}, "", "", streamed, true);
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"message_delta"}));
}

TEST(StreamTextRules, EqualSnapshotFlushesPendingText) {
  RecordingRunEventSink sink;
  std::string buffer = "lo";
  SteadyTime last{};
  bool streamed = false;
  merge_text_snapshot(sink, "r1", buffer, last, SteadyTime{std::chrono::seconds(5)}, "Hello", "Hello", streamed,
                      false);
  ASSERT_EQ(sink.json().size(), 1u);
  EXPECT_EQ(sink.json()[0]["delta"], "lo");
  EXPECT_TRUE(streamed);
  EXPECT_EQ(last, SteadyTime{std::chrono::seconds(5)});
}

TEST(StreamTextRules, MessageResetForCorrectionVoidsTheAttemptFirst) {
  RecordingRunEventSink sink;
  emit_message_reset(sink, "r1", "correction");
  emit_message_reset(sink, "r1", "max_mode");
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"attempt_reset", "message_reset", "message_reset"}));
  EXPECT_EQ(sink.json()[2]["reason"], "max_mode");
}

// --- write_file previews ---

TEST_F(StreamItems, WritePreviewDecodesEscapesAndAnnouncesThePath) {
  call(0, "write_file");
  args(0, R"({"path": "notes/a.MD", "con)");
  args(0, R"(tent": "say \"hi\" \u4E2D \uD83D\uDE00 \/ \q \uD83D!")");
  args(0, "}");
  const auto starts = previews->all<WritePreviewStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (WritePreviewStart{"scope-1", "scope-1:call-set:0", "write_file"}));
  const auto files = previews->all<WritePreviewFile>();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (WritePreviewFile{"scope-1", "scope-1:call-set:0", "/work/run/notes/a.MD", "notes/a.MD", "a.MD",
                                        "markdown"}));
  const auto chunks = previews->all<WritePreviewChunk>();
  ASSERT_EQ(chunks.size(), 1u);  // closing quote: the content is complete
  EXPECT_EQ(chunks[0].content, "say \"hi\" \u4E2D \U0001F600 / \uFFFD \uFFFD!");
  EXPECT_EQ(chunks[0].sequence, 1u);
}

TEST_F(StreamItems, PreviewKindsFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"r.MD", "markdown"}, {"r.markdown", "markdown"}, {"x/page.HTM", "html"}, {"p.html", "html"},
      {"d.csv", "text"},    {"Makefile", "text"},       {"dir.md/file", "text"}};
  for (const auto& [path, kind] : cases) EXPECT_EQ(preview_kind(path), kind) << path;
  EXPECT_EQ(resolve_preview_path("/base", "/abs/../x.txt"), "/x.txt");
  EXPECT_EQ(resolve_preview_path("/base/dir", "./sub/../y.txt"), "/base/dir/y.txt");
}

TEST_F(StreamItems, PreviewChunksFollowTheSizeAndTimeRule) {
  call(3, "write_file");
  args(3, R"({"content": ")" + std::string(10000, 'x'));
  auto chunks = previews->all<WritePreviewChunk>();
  ASSERT_EQ(chunks.size(), 1u);  // tested once per delta
  EXPECT_EQ(chunks[0].content.size(), 10000u);

  args(3, "yy");  // held: young and small
  EXPECT_EQ(previews->all<WritePreviewChunk>().size(), 1u);
  clock.advance(60ms);
  args(3, "z");
  chunks = previews->all<WritePreviewChunk>();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].content, "yyz");
  EXPECT_EQ(chunks[1].sequence, 2u);

  args(3, R"(rest", "path": "out.txt"})");
  chunks = previews->all<WritePreviewChunk>();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].content, "rest");
  ASSERT_EQ(previews->all<WritePreviewFile>().size(), 1u);
  EXPECT_EQ(previews->all<WritePreviewFile>()[0].kind, "text");
}

TEST_F(StreamItems, PreviewIgnoresNestedAndOtherValues) {
  call(0, "write_file");
  args(0, R"({"meta": {"path": "no.md", "content": "nested"}, "mode": "w", "path": "yes.md", "content": "body"})");
  ASSERT_EQ(previews->all<WritePreviewFile>().size(), 1u);
  EXPECT_EQ(previews->all<WritePreviewFile>()[0].raw_path, "yes.md");
  ASSERT_EQ(previews->all<WritePreviewChunk>().size(), 1u);
  EXPECT_EQ(previews->all<WritePreviewChunk>()[0].content, "body");
  // Argument deltas of other calls are ignored.
  args(9, R"({"content": "zzz"})");
  EXPECT_EQ(previews->all<WritePreviewChunk>().size(), 1u);
}

TEST_F(StreamItems, ClosingPreviewsSendsTheRestOrDropsTheDraft) {
  call(0, "write_file");
  call(1, "write_file", "c2");
  args(0, R"({"content": "ab)");
  args(1, R"({"content": "cd)");
  WritePreviewScope failed = scope;
  close_write_previews(scope, std::nullopt);
  auto chunks = previews->all<WritePreviewChunk>();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "ab");
  auto ends = previews->all<WritePreviewEnd>();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_FALSE(ends[0].note);
  EXPECT_TRUE(scope.states.empty());

  close_write_previews(failed, std::string("模型流未完成，草稿已丢弃"));
  EXPECT_EQ(previews->all<WritePreviewChunk>().size(), 2u);
  ends = previews->all<WritePreviewEnd>();
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_EQ(ends[3].note, "模型流未完成，草稿已丢弃");
}

TEST_F(StreamItems, NoPreviewSinkNoPreviewRecords) {
  scope.sink = nullptr;
  call(0, "write_file");
  args(0, R"({"path": "a.md", "content": "x"})");
  EXPECT_TRUE(scope.states.empty());
  EXPECT_TRUE(previews->records.empty());
}

}  // namespace llm_stream_test
}  // namespace hadrel::app::agent_run
