#include <hadrel_repos/channel_run_reply_targets.hpp>

#include "repos_test_store.hpp"

#include <hadrel_db/schema_im_channel_store.hpp>

#include <string>

namespace hadrel::repos {
namespace channel_run_reply_targets_test {

ChannelAutoReplyPayload target() {
  ChannelAutoReplyPayload p;
  p.session_id = std::string("s1");
  p.account_id = std::string("acct");
  p.connector_id = std::string("conn");
  p.external_id = std::string("chat-9");
  p.reply_policy = std::string("always");
  p.reply_to = std::string("m1");
  p.context_ref = std::string("ctx");
  p.conversation_type = std::string("group");
  return p;
}

class ChannelRunReplyTargets : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto migrated = db::migrate_im_channel_schema(conn());
    ASSERT_TRUE(migrated) << migrated.error().text();
  }
  db::DbRow stored_row(std::string_view run_id) {
    auto row = conn().query_row_cached(
        "SELECT session_id, payload_json, created_at FROM channel_run_reply_targets WHERE run_id = ?1",
        {db::DbValue::text(std::string(run_id))});
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : db::DbRow{};
  }
};

TEST_F(ChannelRunReplyTargets, BindStoresCompactJsonAndLoadsIt) {
  ASSERT_TRUE(bind_channel_run_reply_target(conn(), "r1", target()));
  const auto row = stored_row("r1");
  EXPECT_EQ(row.get_string(0).value_or(""), "s1");
  EXPECT_EQ(row.get_string(1).value_or(""),
            R"({"sessionId":"s1","accountId":"acct","connectorId":"conn","externalId":"chat-9",)"
            R"("replyPolicy":"always","replyTo":"m1","contextRef":"ctx","conversationType":"group"})");
  auto loaded = load_channel_run_reply_target(conn(), "r1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, target());
}

TEST_F(ChannelRunReplyTargets, AbsentValuesAreWrittenAsNull) {
  ChannelAutoReplyPayload p;
  p.session_id = std::string("s1");
  p.connector_id = std::string("conn");
  p.external_id = std::string("chat");
  ASSERT_TRUE(bind_channel_run_reply_target(conn(), "r1", p));
  EXPECT_EQ(stored_row("r1").get_string(1).value_or(""),
            R"({"sessionId":"s1","accountId":null,"connectorId":"conn","externalId":"chat",)"
            R"("replyPolicy":null,"replyTo":null,"contextRef":null,"conversationType":null})");
  auto loaded = load_channel_run_reply_target(conn(), "r1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->account_id, std::nullopt);
  EXPECT_EQ(**loaded, p);
}

TEST_F(ChannelRunReplyTargets, RebindingIsIdempotentAndImmutable) {
  ASSERT_TRUE(bind_channel_run_reply_target(conn(), "r1", target()));
  ASSERT_TRUE(conn().execute("UPDATE channel_run_reply_targets SET created_at = 5, updated_at = 5"));
  ASSERT_TRUE(bind_channel_run_reply_target(conn(), "r1", target()));
  EXPECT_EQ(stored_row("r1").get_i64(2).value_or(0), 5);

  struct Case {
    const char* name;
    void (*change)(ChannelAutoReplyPayload&);
  };
  const Case cases[] = {
      {"replyTo", [](ChannelAutoReplyPayload& p) { p.reply_to = std::string("m2"); }},
      {"accountId absent", [](ChannelAutoReplyPayload& p) { p.account_id.reset(); }},
      {"externalId", [](ChannelAutoReplyPayload& p) { p.external_id = std::string("chat-10"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = target();
    c.change(changed);
    auto result = bind_channel_run_reply_target(conn(), "r1", changed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), db::DbErrorKind::InvalidParameter);
    EXPECT_EQ(result.error().detail(), "channel run reply target is immutable");
  }
  auto loaded = load_channel_run_reply_target(conn(), "r1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, target());
}

TEST_F(ChannelRunReplyTargets, MissingRunIsAbsent) {
  auto loaded = load_channel_run_reply_target(conn(), "nope");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(ChannelRunReplyTargets, BadStoredTextAndUnencodablePayloadAreConversionErrors) {
  ASSERT_TRUE(conn().execute(
      "INSERT INTO channel_run_reply_targets (run_id, session_id, payload_json, created_at, updated_at)"
      " VALUES ('bad', 's', '{not json', 1, 1)"));
  auto loaded = load_channel_run_reply_target(conn(), "bad");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), db::DbErrorKind::Conversion);

  auto p = target();
  p.reply_to = std::string("\xff\xfe");
  auto bound = bind_channel_run_reply_target(conn(), "r2", p);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), db::DbErrorKind::Conversion);
  auto absent = load_channel_run_reply_target(conn(), "r2");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

}  // namespace channel_run_reply_targets_test
}  // namespace hadrel::repos
