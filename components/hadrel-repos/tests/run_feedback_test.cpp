#include <hadrel_repos/run_feedback.hpp>

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/sessions.hpp>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace run_feedback_test {

class RunFeedback : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto session = create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    ASSERT_TRUE(session);
    session_id_ = session->id;
    for (const char* id : {"r1", "r2"}) {
      NewAgentRun run{.run_id = id, .session_id = session_id_, .mode = "work"};
      ASSERT_TRUE(insert_agent_run(conn(), run, "{}", 1000));
    }
  }
  void put_feedback(std::string_view run_id, std::int64_t positive, std::string_view reasons,
                    std::int64_t updated_at) {
    auto done = conn().execute_cached_with(
        "INSERT INTO run_feedback (run_id, session_id, message_id, positive, reason_ids_json, comment, created_at, "
        "updated_at) VALUES (?, ?, NULL, ?, ?, 'c', 10, ?)",
        run_id, session_id_, positive, reasons, updated_at);
    ASSERT_TRUE(done) << done.error().text();
  }
  void put_action(std::string_view id, std::string_view kind, std::string_view payload) {
    auto done = conn().execute_cached_with(
        "INSERT INTO run_completion_actions (id, run_id, kind, action_key, payload_json, created_at, updated_at) "
        "VALUES (?, 'r1', ?, ?, ?, 1, 1)",
        id, kind, kind, payload);
    ASSERT_TRUE(done) << done.error().text();
  }
  std::string session_id_;
};

TEST_F(RunFeedback, SessionWithoutFeedbackIsEmpty) {
  auto list = list_session_run_feedback(conn(), session_id_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto one = get_run_feedback(conn(), "r1");
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
}

TEST_F(RunFeedback, ListIsInAscendingUpdateOrder) {
  put_feedback("r1", 1, "[]", 300);
  put_feedback("r2", 0, "[]", 200);
  auto list = list_session_run_feedback(conn(), session_id_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].run_id, "r2");
  EXPECT_EQ((*list)[1].run_id, "r1");
  EXPECT_EQ((*list)[1].comment, std::optional<std::string>("c"));
  EXPECT_EQ((*list)[1].message_id, std::nullopt);
  EXPECT_EQ((*list)[1].created_at, 10);
}

TEST_F(RunFeedback, PositiveAndReasonsDecoding) {
  struct Case {
    std::int64_t positive;
    const char* reasons;
    bool expected_positive;
    std::vector<std::string> expected_reasons;
  };
  const Case cases[] = {
      {2, R"(["slow","wrong"])", true, {"slow", "wrong"}},
      {0, "[]", false, {}},
      {1, "[1,2]", true, {}},
      {1, "not json", true, {}},
      {1, R"({"a":"b"})", true, {}},
      {1, "7", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasons);
    ASSERT_TRUE(conn().execute_cached("DELETE FROM run_feedback"));
    put_feedback("r1", c.positive, c.reasons, 5);
    auto found = get_run_feedback(conn(), "r1");
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->positive, c.expected_positive);
    EXPECT_EQ((*found)->reason_ids, c.expected_reasons);
  }
}

TEST_F(RunFeedback, ChannelAutoReplyAction) {
  auto none = get_channel_auto_reply_action(conn(), "r1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  put_action("a0", "other_kind", R"({"sessionId":"s","connectorId":"c","externalId":"e"})");
  none = get_channel_auto_reply_action(conn(), "r1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  put_action("a1", "channel_auto_reply",
             R"({"replyTo":"m","sessionId":"s","accountId":null,"externalId":"e","contextRef":"x",)"
             R"("connectorId":"c","replyPolicy":"p","conversationType":"group"})");
  auto found = get_channel_auto_reply_action(conn(), "r1");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  ChannelAutoReplyPayload expected{.session_id = "s",
                                   .account_id = std::nullopt,
                                   .connector_id = "c",
                                   .external_id = "e",
                                   .reply_policy = "p",
                                   .reply_to = "m",
                                   .context_ref = "x",
                                   .conversation_type = "group"};
  EXPECT_EQ(**found, expected);
}

TEST_F(RunFeedback, BrokenChannelAutoReplyPayloadIsConversionError) {
  put_action("a1", "channel_auto_reply", R"({"sessionId":"s","connectorId":"c"})");
  auto found = get_channel_auto_reply_action(conn(), "r1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), db::DbErrorKind::Conversion);
}

TEST(ChannelAutoReplyPayloadDecoding, Forms) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"sessionId":"s","connectorId":"c","externalId":"e","extra":{"sessionId":1}})", true},
      {R"(["s",null,"c","e",null,null,null,null])", true},
      {R"( {"externalId":"e","connectorId":"c","sessionId":"s"} )", true},
      {R"({"sessionId":"s","sessionId":"t","connectorId":"c","externalId":"e"})", false},
      {R"({"sessionId":"s","connectorId":"c","externalId":"e"} x)", false},
      {R"({"sessionId":"s","connectorId":"c"})", false},
      {R"({"sessionId":null,"connectorId":"c","externalId":"e"})", false},
      {R"({"sessionId":"s","connectorId":"c","externalId":"e","replyTo":5})", false},
      {R"(["s","c","e"])", false},
      {"", false},
      {"\"s\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_channel_auto_reply_payload(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok);
    if (decoded) {
      EXPECT_EQ(decoded->session_id, "s");
      EXPECT_EQ(decoded->connector_id, "c");
      EXPECT_EQ(decoded->external_id, "e");
      EXPECT_EQ(decoded->account_id, std::nullopt);
    } else {
      EXPECT_EQ(decoded.error().kind(), db::DbErrorKind::Conversion);
    }
  }
}

}  // namespace run_feedback_test
}  // namespace hadrel::repos
