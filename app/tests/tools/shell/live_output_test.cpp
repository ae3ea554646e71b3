#include <hadrel_lib/tools/shell/live_output.hpp>

#include <string>

#include <gtest/gtest.h>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

#include "../../run_event_recorder.hpp"

namespace hadrel::app::shell_tool {
namespace {

using run_event_recorder::ManualClock;
using run_event_recorder::RecordingRunEventSink;

struct LiveFixture {
  ManualClock clock;
  std::shared_ptr<RecordingRunEventSink> events = std::make_shared<RecordingRunEventSink>();
  std::shared_ptr<SharedOutput> shared = std::make_shared<SharedOutput>(kSharedCaptureBytes);

  LiveOutputReader reader(std::string call_id, std::shared_ptr<const agent_core::SandboxPathPolicy> sandbox = nullptr) {
    return LiveOutputReader(LiveStreamTarget{"stdout", "run-1", std::move(call_id), events, std::move(sandbox)}, shared,
                            [this] { return clock.now(); });
  }
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (const auto& e : events->of_type("tool_result_delta")) out.push_back(e["delta"].get<std::string>());
    return out;
  }
};

TEST(LiveOutput, BatchesUntil512BytesOr80Milliseconds) {
  LiveFixture f;
  auto reader = f.reader("call-1");
  reader.on_chunk("a few bytes");
  EXPECT_TRUE(f.deltas().empty());
  f.clock.advance(std::chrono::milliseconds(79));
  reader.on_chunk(" more");
  EXPECT_TRUE(f.deltas().empty());
  f.clock.advance(std::chrono::milliseconds(1));
  reader.on_chunk("!");
  ASSERT_EQ(f.deltas(), std::vector<std::string>{"a few bytes more!"});
  reader.on_chunk(std::string(512, 'x'));
  EXPECT_EQ(f.deltas().size(), 2u);
  reader.on_chunk("tail");
  reader.on_end();
  EXPECT_EQ(f.deltas().back(), "tail");
  const auto event = f.events->of_type("tool_result_delta").front();
  EXPECT_EQ(event["callId"], "call-1");
  EXPECT_EQ(event["name"], "run_command");
  EXPECT_EQ(event["channel"], "stdout");
  EXPECT_EQ(f.shared->finish(), reader.finish());
}

TEST(LiveOutput, SplitCharactersAndInvalidBytes) {
  LiveFixture f;
  auto reader = f.reader("call-1");
  reader.on_chunk("\xE4\xB8");
  f.clock.advance(std::chrono::milliseconds(100));
  reader.on_chunk("\xAD\xFF" "ok");
  reader.on_end();
  std::string joined;
  for (const auto& d : f.deltas()) joined += d;
  EXPECT_EQ(joined, "\xE4\xB8\xAD\xEF\xBF\xBDok");
}

TEST(LiveOutput, NoCallIdStreamsNothingButCaptures) {
  LiveFixture f;
  auto reader = f.reader("");
  reader.on_chunk(std::string(600, 'y'));
  reader.on_end();
  EXPECT_TRUE(f.events->json().empty());
  EXPECT_EQ(reader.finish(), std::string(600, 'y'));
}

TEST(LiveOutput, RedactsHostPathsBeforeStreaming) {
  LiveFixture f;
  auto policy = std::make_shared<agent_core::SandboxPathPolicy>();
  policy->workspace_root = "/srv/work-dir";
  policy->mask_host_paths = true;
  auto reader = f.reader("call-1", policy);
  reader.on_chunk("wrote /srv/work-dir/out.txt\n");
  reader.on_end();
  ASSERT_EQ(f.deltas().size(), 1u);
  EXPECT_EQ(f.deltas()[0], "wrote <workspace>/out.txt\n");
  EXPECT_EQ(reader.finish(), "wrote /srv/work-dir/out.txt\n");
}

}  // namespace
}  // namespace hadrel::app::shell_tool
