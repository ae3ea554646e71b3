#include <hadrel_lib/run/run_event_publisher.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sinks.hpp>

namespace hadrel::app {
namespace run_event_publisher_test {

using namespace hadrel::agent_runtime;

// A bus with one subscriber, and the notifications the stdio writer would write.
class Published : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<device_agent::HostEventBus> bus =
      std::make_shared<device_agent::HostEventBus>(device_agent::kHostEventCapacity);
  device_agent::HostEventBus::Receiver reader = bus->subscribe(io.get_executor());

  // Every pending notification as "<method> <params>".
  std::vector<std::string> drain() {
    std::vector<std::string> lines;
    while (auto item = reader.try_recv()) {
      if (auto* lagged = std::get_if<util::BroadcastLagged>(&*item)) {
        auto note = device_agent::lag_notification(lagged->lost);
        lines.push_back(std::string(note.method) + " " + note.params.dump());
        continue;
      }
      if (!std::holds_alternative<device_agent::HostAgentEvent>(*item)) break;
      std::string frame;
      EXPECT_TRUE(device_agent::encode_host_event(std::get<device_agent::HostAgentEvent>(*item), frame));
      const auto note = nlohmann::json::parse(frame);
      // The frame is what the writer prints: parsed back, its dump is the same text.
      EXPECT_EQ(note.dump(), frame);
      lines.push_back(note["method"].get<std::string>() + " " + note["params"].dump());
    }
    return lines;
  }

  static ArtifactEvent artifact(const char* id, std::optional<std::string> tier, std::optional<std::string> presentation,
                                std::optional<bool> provisional) {
    ArtifactEvent a{"r1", id, "document", "T", std::string("/w/outputs/") + id + ".docx"};
    a.delivery_tier = std::move(tier);
    a.presentation_kind = std::move(presentation);
    a.tier_provisional = provisional;
    return a;
  }
};

TEST_F(Published, AdmittedRunEventsBecomeEventAgentNotifications) {
  auto chain = build_stdio_run_event_chain(bus, nullptr);
  chain.admitted_runs->admit("r1");
  chain.sink->emit_journaled(JournaledRunEvent{RunStartedEvent{"r1", "s1"}, 41, 2, 0});
  chain.sink->emit(MessageDeltaEvent{"r1", "Hi"});
  chain.sink->emit(MessageDeltaEvent{"r-other", "never admitted"});
  chain.sink->emit(DoneEvent{"r1"});
  chain.sink->emit(MessageDeltaEvent{"r1", "after done"});

  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"(event.agent {"generation":0,"journalId":41,"payload":{"runId":"r1","sessionId":"s1","type":"run_started"},"runId":"r1","stateVersion":2,"type":"run_event"})",
                         R"(event.agent {"payload":{"delta":"Hi","runId":"r1","type":"message_delta"},"runId":"r1","type":"run_event"})",
                         R"(event.agent {"payload":{"runId":"r1","type":"done"},"runId":"r1","type":"run_event"})",
                     }));
}

TEST_F(Published, AProvisionalArtifactWaitsForTheRunsEnd) {
  RunEventPublisher publisher(bus);
  publisher.emit(artifact("draft", "outputs", std::nullopt, true));
  publisher.emit(MessageDeltaEvent{"r1", "x"});
  auto before_done = drain();
  ASSERT_EQ(before_done.size(), 1u);
  EXPECT_NE(before_done[0].find("message_delta"), std::string::npos);

  publisher.emit(DoneEvent{"r1"});
  auto at_done = drain();
  ASSERT_EQ(at_done.size(), 2u);
  EXPECT_NE(at_done[0].find(R"("artifactId":"draft")"), std::string::npos);
  EXPECT_NE(at_done[1].find(R"("type":"done")"), std::string::npos);
}

TEST_F(Published, APrimaryDocumentDiscardsTheHeldProvisionalArtifacts) {
  RunEventPublisher publisher(bus);
  publisher.emit(artifact("draft", "outputs", std::nullopt, true));
  publisher.emit(artifact("final", "primary", "document", std::nullopt));
  publisher.emit(ErrorEvent{"r1", "E", "boom", false});
  auto lines = drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("artifactId":"final")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("type":"error")"), std::string::npos);
}

TEST_F(Published, HiddenAndIntermediateArtifactsAreShownOnlyWhenAskedFor) {
  const ArtifactDeliveredEvent hidden{"r1", "/w/outputs/a.pyc", "a1", "", 1, "ff", "", 3};
  const ArtifactEvent intermediate = artifact("i", "intermediate", std::nullopt, std::nullopt);
  const ArtifactEvent untiered{"r1", "u", "image", "U", "/w/u.png"};

  RunEventPublisher filtered(bus);
  filtered.emit(hidden);
  filtered.emit(intermediate);
  filtered.emit(untiered);
  auto lines = drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("artifactId":"u")"), std::string::npos);

  RunEventPublisher everything(bus, true);
  everything.emit(hidden);
  everything.emit(intermediate);
  everything.emit(artifact("p", "outputs", std::nullopt, true));
  EXPECT_EQ(drain().size(), 3u);
}

TEST_F(Published, OnlyAnEmittedQuestionRequestIsKeptWithItsPendingQuestion) {
  RunEventPublisher publisher(bus);
  auto asked = register_pending_question("q-pub", "s-pub");
  publisher.emit_journaled(JournaledRunEvent{QuestionRequestEvent{"r1", "q-pub", "Which?", {"a"}}, 1, 1, 0});
  EXPECT_TRUE(open_session_questions("s-pub").payloads.empty());

  publisher.emit(QuestionRequestEvent{"r1", "q-pub", "Which?", {"a"}});
  auto open = open_session_questions("s-pub");
  ASSERT_EQ(open.payloads.size(), 1u);
  EXPECT_EQ(open.payloads[0]["question"], "Which?");
  EXPECT_EQ(drain().size(), 2u);
  cancel_pending_question("q-pub", "s-pub");
}

TEST_F(Published, WithoutASubscriberEmittingHasNoEffect) {
  auto lonely = std::make_shared<device_agent::HostEventBus>(device_agent::kHostEventCapacity);
  RunEventPublisher publisher(lonely);
  publisher.emit(DoneEvent{"r1"});
  auto late = lonely->subscribe(io.get_executor());
  EXPECT_FALSE(late.try_recv());
}

TEST_F(Published, ASlowReaderIsToldHowManyEventsItLost) {
  RunEventPublisher publisher(bus);
  for (int i = 0; i < 1030; ++i) publisher.emit(MessageDeltaEvent{"r1", std::to_string(i)});
  auto lines = drain();
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_EQ(lines[0], R"(event.product {"name":"events-lagged","payload":{"lost":6},"type":"product"})");
  EXPECT_NE(lines[1].find(R"("delta":"6")"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("delta":"1029")"), std::string::npos);
}

}  // namespace run_event_publisher_test
}  // namespace hadrel::app
