#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sinks.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_runtime {
namespace run_event_sinks_test {

// Remembers what reached it, and through which operation.
class RecordingSink final : public RunEventSink {
 public:
  struct Seen {
    std::string how;
    RunEventKind kind;
    std::string run_id;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::int64_t journal_id = 0;
  };
  void emit(RunEvent event) override { seen.push_back({"emit", event.kind(), event.run_id()}); }
  void emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) override {
    seen.push_back({"emit_at", event.kind(), event.run_id(), first, second});
  }
  void emit_journaled(const JournaledRunEvent& entry) override {
    seen.push_back({"emit_journaled", entry.event.kind(), entry.event.run_id(), 0, 0, entry.journal_id});
  }
  std::vector<Seen> seen;
};

class Filtering : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> next = std::make_shared<RecordingSink>();
  std::shared_ptr<AdmittedRunRegistry> admitted = std::make_shared<AdmittedRunRegistry>();
  FilteringRunEventSink sink{next, admitted};

  static PermissionRequestEvent request(const char* run, const char* id) { return {run, id, "shell", "ls"}; }
  static PermissionResolvedEvent resolution(const char* run, const char* id) { return {run, id, true, 5}; }
};

TEST_F(Filtering, OnlyEventsOfAdmittedRunsPassUntilTheirDone) {
  admitted->admit("r1");
  sink.emit(MessageDeltaEvent{"r1", "a"});
  sink.emit(MessageDeltaEvent{"r2", "b"});
  sink.emit_at(ThinkingEvent{"r1", "t"}, 7, 9);
  sink.emit_journaled(JournaledRunEvent{RunStartedEvent{"r1", "s"}, 11, 1, 0});
  sink.emit(DoneEvent{"r2"});  // done always passes
  sink.emit(DoneEvent{"r1"});
  sink.emit(MessageDeltaEvent{"r1", "late"});

  ASSERT_EQ(next->seen.size(), 5u);
  EXPECT_EQ(next->seen[0].kind, RunEventKind::message_delta);
  EXPECT_EQ(next->seen[1].how, "emit_at");
  EXPECT_EQ(next->seen[1].first, 7u);
  EXPECT_EQ(next->seen[1].second, 9u);
  EXPECT_EQ(next->seen[2].how, "emit_journaled");
  EXPECT_EQ(next->seen[2].journal_id, 11);
  EXPECT_EQ(next->seen[3].run_id, "r2");
  EXPECT_EQ(next->seen[4].kind, RunEventKind::done);
  EXPECT_FALSE(admitted->contains("r1"));
}

TEST_F(Filtering, APermissionResolutionPassesOnlyOnceAndOnlyForAForwardedRequest) {
  admitted->admit("r1");
  sink.emit(request("r1", "q1"));
  sink.emit(request("r2", "q2"));  // not admitted: dropped
  sink.emit(resolution("r2", "q2"));
  sink.emit(resolution("r1", "q1"));
  sink.emit(resolution("r1", "q1"));  // a second resolution of the same request
  ASSERT_EQ(next->seen.size(), 2u);
  EXPECT_EQ(next->seen[0].kind, RunEventKind::permission_request);
  EXPECT_EQ(next->seen[1].kind, RunEventKind::permission_resolved);
}

TEST_F(Filtering, AResolutionStillPendingPassesAfterTheRunLeftTheRegistry) {
  admitted->admit("r1");
  sink.emit(request("r1", "q1"));
  admitted->remove("r1");
  sink.emit(resolution("r1", "q1"));
  sink.emit(MessageDeltaEvent{"r1", "x"});
  ASSERT_EQ(next->seen.size(), 2u);
  EXPECT_EQ(next->seen[1].kind, RunEventKind::permission_resolved);

  // done forgets the pending requests of its run.
  admitted->admit("r3");
  sink.emit(request("r3", "q3"));
  sink.emit(DoneEvent{"r3"});
  sink.emit(resolution("r3", "q3"));
  EXPECT_EQ(next->seen.back().kind, RunEventKind::done);
}

TEST(FanOut, HandsEveryEventToBothSinksInOrder) {
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  FanOutRunEventSink fan(first, second);
  fan.emit(MessageDeltaEvent{"r", "a"});
  fan.emit_at(ThinkingEvent{"r", "t"}, 1, 2);
  fan.emit_journaled(JournaledRunEvent{RunStartedEvent{"r", "s"}, 3, 1, 0});
  for (const auto& sink : {first, second}) {
    ASSERT_EQ(sink->seen.size(), 3u);
    EXPECT_EQ(sink->seen[0].how, "emit");
    EXPECT_EQ(sink->seen[1].how, "emit_at");
    EXPECT_EQ(sink->seen[1].second, 2u);
    EXPECT_EQ(sink->seen[2].journal_id, 3);
  }

  auto only = std::make_shared<RecordingSink>();
  FanOutRunEventSink single(only, nullptr);
  single.emit(DoneEvent{"r"});
  EXPECT_EQ(only->seen.size(), 1u);
}

}  // namespace run_event_sinks_test
}  // namespace hadrel::agent_runtime
