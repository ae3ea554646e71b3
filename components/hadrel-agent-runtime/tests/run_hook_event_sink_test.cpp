#include <hadrel_agent_runtime/run_hook_event_sink.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hadrel::agent_runtime {
namespace run_hook_event_sink_test {

// One log of what reached the wrapped sink and what was dispatched, in order.
struct Log {
  std::vector<std::string> lines;
};

class LoggingSink final : public RunEventSink {
 public:
  explicit LoggingSink(Log& log) : log_(log) {}
  void emit(RunEvent event) override { log_.lines.push_back("emit " + std::string(run_event_kind_name(event.kind()))); }
  void emit_at(RunEvent event, std::uint64_t first, std::uint64_t second) override {
    log_.lines.push_back("emit_at " + std::string(run_event_kind_name(event.kind())) + " " + std::to_string(first) +
                         " " + std::to_string(second));
  }
  void emit_journaled(const JournaledRunEvent& entry) override {
    log_.lines.push_back("emit_journaled " + std::string(run_event_kind_name(entry.event.kind())) + " " +
                         std::to_string(entry.journal_id));
  }

 private:
  Log& log_;
};

class RunHookSink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = core::new_run_hook_context(
        {}, core::RunHookIdentity{"run-1", "s", "/w", "local", "normal"},
        [this](const repos::RunHooksSettings&, core::RunLifecycleEvent event) {
          log_.lines.push_back("hook " + event.hook_event_name);
        },
        [] { return std::int64_t{1}; });
    ASSERT_TRUE(context);
    context_ = *context;
    sink_ = std::make_unique<RunHookEventSink>(std::make_shared<LoggingSink>(log_), context_);
  }

  static QuestionRequestEvent question(const char* run) { return QuestionRequestEvent{run, "q1", "Which?", {}}; }

  Log log_;
  std::shared_ptr<core::RunHookContext> context_;
  std::unique_ptr<RunHookEventSink> sink_;
};

TEST_F(RunHookSink, ForwardsEveryOperationBeforeTrackingTheWait) {
  sink_->emit(question("run-1"));
  sink_->emit_at(MessageDeltaEvent{"run-1", "a"}, 3, 4);
  sink_->emit_at(QuestionResolvedEvent{"run-1", "q1", true, 10}, 5, 6);
  sink_->emit_journaled(JournaledRunEvent{PermissionRequestEvent{"run-1", "p1", "shell", "ls"}, 77, 1, 0});
  sink_->emit_journaled(JournaledRunEvent{PermissionResolvedEvent{"run-1", "p1", true, 5}, 78, 2, 0});
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "emit question_request",
                            "hook RunWaiting",
                            "emit_at message_delta 3 4",
                            "emit_at question_resolved 5 6",
                            "hook RunResumed",
                            "emit_journaled permission_request 77",
                            "hook RunWaiting",
                            "emit_journaled permission_resolved 78",
                            "hook RunResumed",
                        }));
}

TEST_F(RunHookSink, ToolResultResumesAUserWaitOnly) {
  sink_->emit(ToolResultEvent{"run-1", "c1", "out", std::nullopt});
  sink_->emit(question("run-1"));
  sink_->emit(ToolResultEvent{"run-1", "c2", "answer", std::nullopt});
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"emit tool_result", "emit question_request", "hook RunWaiting",
                                                  "emit tool_result", "hook RunResumed"}));
}

TEST_F(RunHookSink, ChildRunEventsLeaveTheParentAlone) {
  sink_->emit(question("child"));
  sink_->emit(PermissionRequestEvent{"child", "p9", "shell", "ls"});
  EXPECT_EQ(context_->wait_state(), core::RunWaitState{});
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"emit question_request", "emit permission_request"}));
}

TEST(RunWaitSignalOf, OnlyTheFiveWaitKinds) {
  EXPECT_FALSE(run_wait_signal_of(MessageDeltaEvent{"r", "x"}));
  EXPECT_FALSE(run_wait_signal_of(DoneEvent{"r"}));
  const auto request = run_wait_signal_of(PermissionRequestEvent{"r", "p", "t", "d"});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, core::RunWaitSignalKind::permission_request);
  EXPECT_EQ(request->run_id, "r");
  EXPECT_EQ(request->request_id, "p");
  EXPECT_EQ(run_wait_signal_of(ToolResultEvent{"r", "c", "x", std::nullopt})->kind,
            core::RunWaitSignalKind::tool_result);
}

}  // namespace run_hook_event_sink_test
}  // namespace hadrel::agent_runtime
