#include <hadrel_repos/channel_deliveries.hpp>

#include "repos_test_store.hpp"

#include <hadrel_db/schema_im_channel_store.hpp>
#include <hadrel_db/transaction.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

namespace hadrel::repos {
namespace channel_deliveries_test {

using types::ChannelConversationType;
using types::ChannelDeliveryItemStatus;
using types::ChannelDeliverySourceKind;
using types::ChannelDeliveryStatus;
using types::ChannelMediaKind;

const std::string kSha(64, 'a');

NewChannelDelivery new_delivery(std::string id, std::string key) {
  NewChannelDelivery d;
  d.id = std::move(id);
  d.session_id = std::string("s1");
  d.run_id = std::string("r1");
  d.connector_id = std::string("conn");
  d.account_id = std::string("acct");
  d.conversation_id = std::string("chat");
  d.client_idempotency_key = std::move(key);
  d.context_kind = std::string("reply");
  d.text = std::string("hello");
  d.reply_to = std::string("m1");
  d.conversation_type = ChannelConversationType::group;
  return d;
}

ChannelDeliveryItemSnapshot snapshot(std::string id, std::string delivery_id, std::int64_t ordinal) {
  ChannelDeliveryItemSnapshot s;
  s.id = std::move(id);
  s.delivery_id = std::move(delivery_id);
  s.display_name = std::string("report.pdf");
  s.sha256 = kSha;
  s.spool_rel_path = std::string("d1/report.pdf");
  s.mime_type = std::string("application/pdf");
  s.ordinal = ordinal;
  s.size_bytes = 10;
  s.source_kind = ChannelDeliverySourceKind::local_path;
  s.media_kind = ChannelMediaKind::file;
  return s;
}

void expect_rule_error(const db::DbError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), db::DbErrorKind::InvalidParameter) << error.text();
  EXPECT_EQ(error.detail(), message);
}

class ChannelDeliveries : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    // The IM channel tables come from the channel component's schema step.
    auto migrated = db::migrate_im_channel_schema(conn());
    ASSERT_TRUE(migrated) << migrated.error().text();
  }
  ChannelDeliveryRecord create(const NewChannelDelivery& d, std::int64_t now) {
    auto created = create_channel_delivery(conn(), d, now);
    EXPECT_TRUE(created) << created.error().text();
    return created.value_or(ChannelDeliveryRecord{});
  }
  std::int64_t count(std::string_view sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row);
    return (*row)->get_i64(0).value_or(-1);
  }
};

TEST_F(ChannelDeliveries, CreateStoresDraftAndReplayReturnsFirstRow) {
  const auto first = create(new_delivery("d1", "k1"), 100);
  EXPECT_EQ(first.id, "d1");
  EXPECT_EQ(first.status, ChannelDeliveryStatus::draft);
  EXPECT_EQ(first.attempt_count, 0);
  EXPECT_EQ(first.created_at, 100);
  EXPECT_EQ(first.updated_at, 100);
  EXPECT_EQ(first.reply_to, std::optional<std::string>("m1"));
  EXPECT_EQ(first.context_ref, std::nullopt);
  EXPECT_EQ(first.conversation_type, ChannelConversationType::group);

  const auto replay = create(new_delivery("d-other", "k1"), 200);
  EXPECT_EQ(replay, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries"), 1);

  auto by_key = find_channel_delivery_by_key(conn(), "r1", "k1");
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ(**by_key, first);
}

TEST_F(ChannelDeliveries, ReplayWithChangedFrozenFieldFails) {
  create(new_delivery("d1", "k1"), 100);
  struct Case {
    const char* name;
    void (*change)(NewChannelDelivery&);
  };
  const Case cases[] = {
      {"text", [](NewChannelDelivery& d) { d.text = std::string("other"); }},
      {"expires_at", [](NewChannelDelivery& d) { d.expires_at = 5; }},
      {"reply_to absent", [](NewChannelDelivery& d) { d.reply_to.reset(); }},
      {"conversation_type", [](NewChannelDelivery& d) { d.conversation_type = ChannelConversationType::direct; }},
      {"account", [](NewChannelDelivery& d) { d.account_id = std::string("x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = new_delivery("d1", "k1");
    c.change(d);
    auto result = create_channel_delivery(conn(), d, 300);
    ASSERT_FALSE(result);
    expect_rule_error(result.error(), "idempotency key replay changed frozen delivery payload");
  }
  auto stored = load_channel_delivery(conn(), "d1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->text, "hello");
  EXPECT_EQ((*stored)->updated_at, 100);
}

TEST_F(ChannelDeliveries, ReplayAfterSendReturnsSentRow) {
  create(new_delivery("d1", "k1"), 100);
  ASSERT_TRUE(conn().execute("UPDATE channel_deliveries SET status = 'sent', completed_at = 150"));
  const auto replay = create(new_delivery("d1", "k1"), 200);
  EXPECT_EQ(replay.status, ChannelDeliveryStatus::sent);
  EXPECT_EQ(replay.completed_at, std::optional<std::int64_t>(150));
}

TEST_F(ChannelDeliveries, CreateWithTakenIdUnderOtherKeyIsUniqueViolation) {
  create(new_delivery("d1", "k1"), 100);
  auto result = create_channel_delivery(conn(), new_delivery("d1", "k2"), 100);
  ASSERT_FALSE(result);
  EXPECT_TRUE(db::db_error_is_unique_violation(result.error())) << result.error().text();
}

TEST_F(ChannelDeliveries, MissingRowsAreAbsent) {
  auto delivery = load_channel_delivery(conn(), "nope");
  ASSERT_TRUE(delivery);
  EXPECT_FALSE(*delivery);
  auto item = load_channel_delivery_item(conn(), "nope");
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
  auto items = list_channel_delivery_items(conn(), "nope");
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

TEST_F(ChannelDeliveries, InvalidSnapshotsFailBeforeAnyDatabaseAccess) {
  struct Case {
    const char* name;
    void (*change)(ChannelDeliveryItemSnapshot&);
  };
  const Case cases[] = {
      {"blank id", [](ChannelDeliveryItemSnapshot& s) { s.id = std::string("  "); }},
      {"blank delivery", [](ChannelDeliveryItemSnapshot& s) { s.delivery_id = std::string(""); }},
      {"blank name", [](ChannelDeliveryItemSnapshot& s) { s.display_name = std::string("\t"); }},
      {"negative ordinal", [](ChannelDeliveryItemSnapshot& s) { s.ordinal = -1; }},
      {"negative size", [](ChannelDeliveryItemSnapshot& s) { s.size_bytes = -1; }},
      {"sha 63", [](ChannelDeliveryItemSnapshot& s) { s.sha256 = std::string(63, 'a'); }},
      {"sha past f", [](ChannelDeliveryItemSnapshot& s) { s.sha256 = fmt::format("{}g", std::string(63, 'a')); }},
      {"dotdot", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("a/../b"); }},
      {"dot", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("./b"); }},
      {"double slash", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("a//b"); }},
      {"trailing slash", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("a/b/"); }},
      {"leading slash", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("/a/b"); }},
      {"leading backslash", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("\\a"); }},
      {"colon", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("c:/a"); }},
      {"backslash", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string("a\\b"); }},
      {"empty path", [](ChannelDeliveryItemSnapshot& s) { s.spool_rel_path = std::string(" "); }},
  };
  // The table does not exist: any database access would fail with an engine error.
  ASSERT_TRUE(conn().execute("DROP TABLE channel_delivery_items"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = snapshot("i1", "d1", 0);
    c.change(s);
    auto result = stage_channel_delivery_item(conn(), s, 100);
    ASSERT_FALSE(result);
    expect_rule_error(result.error(), "invalid immutable delivery item snapshot");
  }
}

TEST_F(ChannelDeliveries, AcceptedSnapshotEdges) {
  create(new_delivery("d1", "k1"), 100);
  auto s = snapshot("i1", "d1", 0);
  s.sha256 = std::string(32, 'A') + std::string(32, '9');
  s.spool_rel_path = std::string(" a/b.c/..x ");
  s.size_bytes = 0;
  auto staged = stage_channel_delivery_item(conn(), s, 110);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->sha256, s.sha256);
  EXPECT_EQ(staged->spool_rel_path, " a/b.c/..x ");
}

TEST_F(ChannelDeliveries, StagingMovesDraftToStagingAndReplaysAreIdempotent) {
  create(new_delivery("d1", "k1"), 100);
  auto first = stage_channel_delivery_item(conn(), snapshot("i1", "d1", 0), 110);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, ChannelDeliveryItemStatus::staging);
  EXPECT_EQ(first->created_at, 110);
  EXPECT_EQ(first->mime_type, std::optional<std::string>("application/pdf"));
  EXPECT_EQ(first->artifact_id, std::nullopt);

  auto delivery = load_channel_delivery(conn(), "d1");
  ASSERT_TRUE(delivery && *delivery);
  EXPECT_EQ((*delivery)->status, ChannelDeliveryStatus::staging);
  EXPECT_EQ((*delivery)->updated_at, 110);

  auto replay = stage_channel_delivery_item(conn(), snapshot("i1", "d1", 0), 120);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *first);

  auto second = stage_channel_delivery_item(conn(), snapshot("i2", "d1", 1), 130);
  ASSERT_TRUE(second);
  delivery = load_channel_delivery(conn(), "d1");
  EXPECT_EQ((*delivery)->updated_at, 110);  // already staging: untouched

  auto items = list_channel_delivery_items(conn(), "d1");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "i1");
  EXPECT_EQ((*items)[1].id, "i2");
}

TEST_F(ChannelDeliveries, StagingRuleFailures) {
  create(new_delivery("d1", "k1"), 100);
  ASSERT_TRUE(stage_channel_delivery_item(conn(), snapshot("i1", "d1", 0), 110));
  struct Case {
    const char* name;
    ChannelDeliveryItemSnapshot snapshot;
    const char* message;
  };
  auto changed_sha = snapshot("i1", "d1", 0);
  changed_sha.sha256 = std::string(64, 'b');
  auto with_artifact = snapshot("i1", "d1", 0);
  with_artifact.artifact_id = "art";
  const Case cases[] = {
      {"other id at occupied ordinal", snapshot("i9", "d1", 0), "item identity replay changed immutable snapshot facts"},
      {"same id other ordinal", snapshot("i1", "d1", 4), "item identity replay changed immutable snapshot facts"},
      {"same id other sha", changed_sha, "item identity replay changed immutable snapshot facts"},
      {"absent vs present artifact", with_artifact, "item identity replay changed immutable snapshot facts"},
      {"unknown delivery", snapshot("i5", "nope", 0), "delivery not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = stage_channel_delivery_item(conn(), c.snapshot, 120);
    ASSERT_FALSE(result);
    expect_rule_error(result.error(), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_delivery_items"), 1);
}

TEST_F(ChannelDeliveries, StagingOnReadyDeliveryFails) {
  create(new_delivery("d1", "k1"), 100);
  ASSERT_TRUE(stage_channel_delivery_item(conn(), snapshot("i1", "d1", 0), 110));
  ASSERT_TRUE(mark_channel_delivery_ready(conn(), "d1", 120));
  auto result = stage_channel_delivery_item(conn(), snapshot("i2", "d1", 1), 130);
  ASSERT_FALSE(result);
  expect_rule_error(result.error(), "items can only be staged on draft/staging delivery");
}

TEST_F(ChannelDeliveries, MarkReadyMovesDeliveryAndItems) {
  create(new_delivery("d1", "k1"), 100);
  ASSERT_TRUE(stage_channel_delivery_item(conn(), snapshot("i1", "d1", 0), 110));
  ASSERT_TRUE(stage_channel_delivery_item(conn(), snapshot("i2", "d1", 1), 110));
  ASSERT_TRUE(conn().execute("UPDATE channel_deliveries SET next_attempt_at = 99"));
  auto ready = mark_channel_delivery_ready(conn(), "d1", 120);
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(ready->status, ChannelDeliveryStatus::ready);
  EXPECT_EQ(ready->next_attempt_at, std::nullopt);
  EXPECT_EQ(ready->updated_at, 120);
  auto items = list_channel_delivery_items(conn(), "d1");
  ASSERT_TRUE(items);
  for (const auto& item : *items) {
    EXPECT_EQ(item.status, ChannelDeliveryItemStatus::ready);
    EXPECT_EQ(item.updated_at, 120);
  }
  auto again = mark_channel_delivery_ready(conn(), "d1", 130);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ready);
}

TEST_F(ChannelDeliveries, MarkReadyRuleFailures) {
  create(new_delivery("empty", "k1"), 100);
  create(new_delivery("mixed", "k2"), 100);
  ASSERT_TRUE(stage_channel_delivery_item(conn(), snapshot("m1", "mixed", 0), 110));
  ASSERT_TRUE(stage_channel_delivery_item(conn(), snapshot("m2", "mixed", 1), 110));
  ASSERT_TRUE(conn().execute("UPDATE channel_delivery_items SET status = 'ready' WHERE id = 'm2'"));
  create(new_delivery("sent", "k3"), 100);
  ASSERT_TRUE(conn().execute("UPDATE channel_deliveries SET status = 'sent' WHERE id = 'sent'"));
  struct Case {
    const char* id;
    const char* message;
  };
  const Case cases[] = {
      {"nope", "delivery not found"},
      {"empty", "delivery requires one or more fully staged items"},
      {"mixed", "delivery requires one or more fully staged items"},
      {"sent", "delivery cannot transition to ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = mark_channel_delivery_ready(conn(), c.id, 120);
    ASSERT_FALSE(result);
    expect_rule_error(result.error(), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_delivery_items WHERE id = 'm1' AND status = 'staging'"), 1);
}

TEST_F(ChannelDeliveries, UnknownStoredWordsFailDecoding) {
  create(new_delivery("d1", "k1"), 100);
  ASSERT_TRUE(stage_channel_delivery_item(conn(), snapshot("i1", "d1", 0), 110));
  struct Case {
    const char* update;
    bool item;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE channel_deliveries SET status = 'Ready'", false, "unknown channel delivery status value: Ready"},
      {"UPDATE channel_deliveries SET conversation_type = 'room'", false,
       "unknown channel conversation type value: room"},
      {"UPDATE channel_delivery_items SET status = 'partial'", true,
       "unknown channel delivery item status value: partial"},
      {"UPDATE channel_delivery_items SET media_kind = 'doc'", true, "unknown channel media kind value: doc"},
      {"UPDATE channel_delivery_items SET source_kind = 'url'", true,
       "unknown channel delivery source kind value: url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    auto tx = db::DbTransaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute(c.update));
    if (c.item) {
      auto result = load_channel_delivery_item(conn(), "i1");
      ASSERT_FALSE(result);
      expect_rule_error(result.error(), c.message);
    } else {
      auto result = load_channel_delivery(conn(), "d1");
      ASSERT_FALSE(result);
      expect_rule_error(result.error(), c.message);
    }
    tx->rollback();
  }
}

class ChannelDeliveriesBusy : public ChannelDeliveries {};

TEST_F(ChannelDeliveriesBusy, WriteGivesUpAfterBusyAttemptsAndSucceedsOnceFreed) {
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 0"));
  ASSERT_TRUE(conn().execute("PRAGMA busy_timeout = 0"));
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  auto blocked = create_channel_delivery(conn(), new_delivery("d1", "k1"), 100);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(db::db_error_is_busy(blocked.error())) << blocked.error().text();
  ASSERT_TRUE(other->execute("COMMIT"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries"), 0);
  auto created = create_channel_delivery(conn(), new_delivery("d1", "k1"), 100);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries"), 1);
}

TEST_F(ChannelDeliveriesBusy, BusyEarlyAttemptThenSuccessWritesOnce) {
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(conn().execute("PRAGMA busy_timeout = 0"));
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  // The writer is released while the first call is still retrying.
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)other->execute("COMMIT");
  });
  auto created = create_channel_delivery(conn(), new_delivery("d1", "k1"), 100);
  releaser.join();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->id, "d1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries"), 1);
}

}  // namespace channel_deliveries_test
}  // namespace hadrel::repos
