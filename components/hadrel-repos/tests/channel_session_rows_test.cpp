#include <hadrel_repos/channel_session_rows.hpp>

#include "repos_test_store.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace hadrel::repos {
namespace channel_session_rows_test {

class ChannelSessionRows : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    for (std::string_view id : {"s1", "s2"}) {
      run(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('{}', 't', 1, 1)", id));
    }
  }
  void run(std::string_view sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  void add_pairing(std::string_view id, std::string_view session, std::string_view external,
                   std::string_view display_name, std::int64_t updated_at) {
    run(fmt::format("INSERT INTO channel_pairings_legacy_v2 (id, session_id, channel_account_id, connector_id, "
                    "external_id, display_name, external_kind, status, created_at, updated_at) "
                    "VALUES ('{}', '{}', 'acct', 'slack', '{}', {}, 'dm', 'active', 5, {})",
                    id, session, external, display_name, updated_at));
  }
};

TEST_F(ChannelSessionRows, PairingsDecodeByName) {
  add_pairing("p1", "s1", "chat-1", "NULL", 10);
  add_pairing("p2", "s1", "chat-2", "'Team room'", 30);
  add_pairing("p3", "s2", "chat-3", "NULL", 20);

  auto session = list_session_channel_pairings(conn(), "s1");
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_EQ(session->size(), 2u);
  EXPECT_EQ((*session)[0], (ChannelPairingRecord{"p2", "s1", "slack", "acct", "chat-2", std::string("Team room"),
                                                 "dm", "active", 5, 30}));
  EXPECT_EQ((*session)[1].display_name, std::nullopt);

  auto all = list_channel_pairings(conn());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& p : *all) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p3", "p1"}));

  auto found = find_channel_pairing(conn(), "s2", "acct", "chat-3");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "p3");
  auto absent = find_channel_pairing(conn(), "s2", "acct", "chat-1");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(ChannelSessionRows, ReplyItemsDecodeByName) {
  run("INSERT INTO channel_reply_items (id, session_id, reply_key, text, status, synced_at, attempt_count, "
      "next_action, provider_receipt, error_code, error_detail, last_audit_id, last_run_id, last_attempt_at, "
      "handled_at, created_at, updated_at) VALUES ('i1', 's1', 'k1', 'hello', 'failed', 7, 3, 'retry', 'rcpt', "
      "'E_SEND', 'timeout', 'audit-1', 'run-1', 8, NULL, 1, 9)");
  run("INSERT INTO channel_reply_items (id, session_id, reply_key, text, created_at, updated_at) "
      "VALUES ('i2', 's1', 'k2', 'bye', 2, 2)");

  auto full = get_channel_reply_item(conn(), "s1", "k1");
  ASSERT_TRUE(full && *full) << (full ? "" : full.error().text());
  const ChannelReplyItemRecord expected{"i1",  "s1",  "k1", "hello", "failed", 7, 3, std::string("retry"),
                                        std::string("rcpt"), std::string("E_SEND"), std::string("timeout"),
                                        std::string("audit-1"), std::string("run-1"), 8, std::nullopt, 1, 9};
  EXPECT_EQ(**full, expected);

  auto defaults = get_channel_reply_item(conn(), "s1", "k2");
  ASSERT_TRUE(defaults && *defaults);
  EXPECT_EQ((*defaults)->status, "pending");
  EXPECT_EQ((*defaults)->attempt_count, 1);
  EXPECT_EQ((*defaults)->synced_at, std::nullopt);
  EXPECT_EQ((*defaults)->next_action, std::nullopt);

  auto absent = get_channel_reply_item(conn(), "s2", "k1");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// Rows built by hand: a NULL in a required column, a missing column, another
// storage kind.
TEST(ChannelSessionRowDecoding, RequiredColumnsFailTheRow) {
  const std::vector<std::string> reply_columns = {
      "id",           "session_id",  "reply_key",     "text",        "status",          "synced_at",
      "attempt_count", "next_action", "provider_receipt", "error_code", "error_detail", "last_audit_id",
      "last_run_id",  "last_attempt_at", "handled_at", "created_at",  "updated_at"};
  using V = db::DbValue;
  std::vector<V> values = {V::text("i"), V::text("s"), V::text("k"), V::text("t"), V::text("pending"), V::null(),
                           V::null(),    V::null(),    V::null(),    V::null(),    V::null(),         V::null(),
                           V::null(),    V::null(),    V::null(),    V::integer(1), V::integer(2)};
  auto names = db::DbColumnNames::make(reply_columns);
  auto null_attempts = decode_channel_reply_item_row(db::DbRow(values, names));
  ASSERT_FALSE(null_attempts);
  EXPECT_EQ(null_attempts.error().text(), "unexpected NULL for i64");

  values[6] = V::text("4");  // converted by the database layer's rules
  values[3] = V::integer(12);
  auto converted = decode_channel_reply_item_row(db::DbRow(values, names));
  ASSERT_TRUE(converted) << converted.error().text();
  EXPECT_EQ(converted->attempt_count, 4);
  EXPECT_EQ(converted->text, "12");

  values[4] = V::null();
  auto null_status = decode_channel_reply_item_row(db::DbRow(values, names));
  ASSERT_FALSE(null_status);
  EXPECT_EQ(null_status.error().text(), "unexpected NULL for String");

  const std::vector<std::string> pairing_columns = {"ID",           "session_id", "connector_id", "channel_account_id",
                                                    "external_id",  "display_name", "status",     "created_at",
                                                    "updated_at"};
  std::vector<V> pairing = {V::text("p"), V::text("s"), V::text("c"), V::text("a"), V::text("e"),
                            V::null(),    V::text("active"), V::integer(1), V::integer(2)};
  auto no_kind = decode_channel_pairing_row(db::DbRow(pairing, db::DbColumnNames::make(pairing_columns)));
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().text(), "no such column: external_kind");
}

}  // namespace channel_session_rows_test
}  // namespace hadrel::repos
