#include <hadrel_repos/channel_delivery_claims.hpp>

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/sessions.hpp>

#include "repos_test_store.hpp"

#include <hadrel_db/schema_im_channel_store.hpp>

#include <limits>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace hadrel::repos {
namespace channel_delivery_claims_test {

using types::ChannelConversationType;
using types::ChannelDeliveryItemStatus;
using types::ChannelDeliverySourceKind;
using types::ChannelDeliveryStatus;
using types::ChannelMediaKind;

class ChannelDeliveryClaims : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    auto migrated = db::migrate_im_channel_schema(conn());
    ASSERT_TRUE(migrated) << migrated.error().text();
    auto session = create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    ASSERT_TRUE(session);
    for (const char* id : {"done", "running"}) {
      NewAgentRun run{.run_id = id, .session_id = session->id, .mode = "work"};
      ASSERT_TRUE(insert_agent_run(conn(), run, "{}", 1000));
    }
    ASSERT_TRUE(conn().execute("UPDATE agent_runs SET status = 'succeeded' WHERE run_id = 'done'"));
    ASSERT_TRUE(conn().execute("UPDATE agent_runs SET status = 'running' WHERE run_id = 'running'"));
  }

  // A delivery of `run_id` with `items` staged items, marked ready at 100.
  void make_ready(const std::string& id, const std::string& run_id, int items,
                  std::optional<std::int64_t> expires_at = std::nullopt) {
    NewChannelDelivery d;
    d.id = id;
    d.session_id = std::string("s");
    d.run_id = run_id;
    d.connector_id = std::string("c");
    d.account_id = std::string("a");
    d.conversation_id = std::string("chat");
    d.client_idempotency_key = id;
    d.context_kind = std::string("reply");
    d.conversation_type = ChannelConversationType::direct;
    d.expires_at = expires_at;
    ASSERT_TRUE(create_channel_delivery(conn(), d, 100));
    for (int n = 0; n < items; ++n) {
      ChannelDeliveryItemSnapshot s;
      s.id = fmt::format("{}-{}", id, n);
      s.delivery_id = id;
      s.display_name = std::string("f");
      s.sha256 = std::string(64, '0');
      s.spool_rel_path = fmt::format("{}/{}", id, n);
      s.ordinal = n;
      s.source_kind = ChannelDeliverySourceKind::local_path;
      s.media_kind = ChannelMediaKind::image;
      ASSERT_TRUE(stage_channel_delivery_item(conn(), s, 100));
    }
    if (items > 0) {
      ASSERT_TRUE(mark_channel_delivery_ready(conn(), id, 100));
    }
  }

  void set_item(const std::string& id, std::string_view status, std::optional<std::int64_t> next_attempt_at) {
    ASSERT_TRUE(conn().execute_with("UPDATE channel_delivery_items SET status = ?2, next_attempt_at = ?3 WHERE id = ?1",
                                    id, status, next_attempt_at));
  }

  ChannelDeliveryRecord load(const std::string& id) {
    auto found = load_channel_delivery(conn(), id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : ChannelDeliveryRecord{};
  }

  ChannelDeliveryItemRecord item(const std::string& id) {
    auto found = load_channel_delivery_item(conn(), id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : ChannelDeliveryItemRecord{};
  }
};

TEST_F(ChannelDeliveryClaims, ClaimTakesFirstItemUnderLease) {
  make_ready("d1", "done", 2);
  auto claimed = claim_due_channel_delivery(conn(), "w1", 1000, std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_TRUE(*claimed);
  EXPECT_EQ((*claimed)->id, "d1");
  EXPECT_EQ((*claimed)->status, ChannelDeliveryStatus::dispatching);
  EXPECT_EQ((*claimed)->attempt_count, 1);
  EXPECT_EQ((*claimed)->lease_owner, std::optional<std::string>("w1"));
  EXPECT_EQ((*claimed)->lease_expires_at, std::optional<std::int64_t>(1000 + kChannelDeliveryLeaseMs));
  EXPECT_EQ(item("d1-0").status, ChannelDeliveryItemStatus::dispatching);
  EXPECT_EQ(item("d1-0").attempt_count, 1);
  EXPECT_EQ(item("d1-1").status, ChannelDeliveryItemStatus::ready);

  // A second dispatcher on another connection finds nothing to take.
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other);
  auto second = claim_due_channel_delivery(*other, "w2", 1000, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // After the first item is sent the roll-up gives partial and the next claim takes item 1.
  set_item("d1-0", "sent", std::nullopt);
  ASSERT_TRUE(refresh_channel_delivery_status(conn(), "d1", 1100));
  const auto partial = load("d1");
  EXPECT_EQ(partial.status, ChannelDeliveryStatus::partial);
  EXPECT_EQ(partial.lease_owner, std::nullopt);
  EXPECT_EQ(partial.completed_at, std::nullopt);
  auto next = claim_due_channel_delivery(*other, "w2", 1200, std::nullopt);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->attempt_count, 2);
  EXPECT_EQ(item("d1-1").status, ChannelDeliveryItemStatus::dispatching);
}

TEST_F(ChannelDeliveryClaims, LeaseEndSaturates) {
  make_ready("d1", "done", 1);
  const auto now = std::numeric_limits<std::int64_t>::max() - 10;
  auto claimed = claim_due_channel_delivery(conn(), "w1", now, std::nullopt);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->lease_expires_at, std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST_F(ChannelDeliveryClaims, DispatchingWithRunOutLeaseIsNeverClaimed) {
  make_ready("d1", "done", 1);
  ASSERT_TRUE(claim_due_channel_delivery(conn(), "w1", 1000, std::nullopt));
  const std::int64_t later = 1000 + kChannelDeliveryLeaseMs + 1;
  for (const std::optional<std::string_view> run : {std::optional<std::string_view>{}, std::optional<std::string_view>{"done"}}) {
    auto claimed = claim_due_channel_delivery(conn(), "w2", later, run);
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(*claimed);
  }
}

TEST_F(ChannelDeliveryClaims, RetryWaitItemIsClaimedAgainOnlyWhenDue) {
  make_ready("d1", "done", 1);
  ASSERT_TRUE(claim_due_channel_delivery(conn(), "w1", 1000, std::nullopt));
  set_item("d1-0", "retry_wait", 6000);
  ASSERT_TRUE(refresh_channel_delivery_status(conn(), "d1", 1000));
  EXPECT_EQ(load("d1").status, ChannelDeliveryStatus::retry_wait);
  EXPECT_EQ(load("d1").next_attempt_at, std::optional<std::int64_t>(6000));

  auto early = claim_due_channel_delivery(conn(), "w1", 5999, std::nullopt);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto due = claim_due_channel_delivery(conn(), "w1", 6000, std::nullopt);
  ASSERT_TRUE(due && *due);
  EXPECT_EQ((*due)->attempt_count, 2);
  EXPECT_EQ(item("d1-0").status, ChannelDeliveryItemStatus::dispatching);
  EXPECT_EQ(item("d1-0").attempt_count, 2);
  EXPECT_EQ(item("d1-0").next_attempt_at, std::nullopt);
}

TEST_F(ChannelDeliveryClaims, ClaimWithoutRunSkipsUnfinishedRuns) {
  make_ready("d1", "running", 1);
  auto any = claim_due_channel_delivery(conn(), "w1", 1000, std::nullopt);
  ASSERT_TRUE(any);
  EXPECT_FALSE(*any);
  auto other_run = claim_due_channel_delivery(conn(), "w1", 1000, std::string_view("done"));
  ASSERT_TRUE(other_run);
  EXPECT_FALSE(*other_run);
  auto own = claim_due_channel_delivery(conn(), "w1", 1000, std::string_view("running"));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->id, "d1");
}

TEST_F(ChannelDeliveryClaims, OverdueDeliveriesExpireAtNextClaim) {
  make_ready("d1", "done", 1, 500);
  make_ready("empty", "done", 0, 500);
  auto claimed = claim_due_channel_delivery(conn(), "w1", 1000, std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_FALSE(*claimed);
  const auto expired_item = item("d1-0");
  EXPECT_EQ(expired_item.status, ChannelDeliveryItemStatus::expired);
  EXPECT_EQ(expired_item.error_code, std::optional<std::string>("delivery_expired"));
  EXPECT_EQ(expired_item.error_detail, std::optional<std::string>("delivery expired before dispatch"));
  for (const char* id : {"d1", "empty"}) {
    SCOPED_TRACE(id);
    const auto d = load(id);
    EXPECT_EQ(d.status, ChannelDeliveryStatus::expired);
    EXPECT_EQ(d.completed_at, std::optional<std::int64_t>(1000));
  }
}

TEST_F(ChannelDeliveryClaims, ExpiryKeepsExistingErrorTexts) {
  make_ready("d1", "done", 2, 500);
  ASSERT_TRUE(conn().execute(
      "UPDATE channel_delivery_items SET status = 'retry_wait', error_code = 'rate', error_detail = 'slow' WHERE id = 'd1-0'"));
  ASSERT_TRUE(claim_due_channel_delivery(conn(), "w1", 1000, std::nullopt));
  EXPECT_EQ(item("d1-0").error_code, std::optional<std::string>("rate"));
  EXPECT_EQ(item("d1-0").error_detail, std::optional<std::string>("slow"));
  EXPECT_EQ(item("d1-1").error_code, std::optional<std::string>("delivery_expired"));
}

TEST_F(ChannelDeliveryClaims, BlankOwnerIsRefusedBeforeDatabaseAccess) {
  ASSERT_TRUE(conn().execute("DROP TABLE channel_delivery_items"));
  for (const char* owner : {"", "   ", "\t\n"}) {
    auto result = claim_due_channel_delivery(conn(), owner, 1000, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), db::DbErrorKind::InvalidParameter);
    EXPECT_EQ(result.error().detail(), "lease owner and positive duration are required");
  }
}

TEST_F(ChannelDeliveryClaims, RollUpRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::optional<std::int64_t>>> items;
    ChannelDeliveryStatus status;
    bool settled;
    std::optional<std::int64_t> next_attempt_at;
  };
  using N = std::optional<std::int64_t>;
  const Case cases[] = {
      {"sent+retry_wait", {{"sent", N{}}, {"retry_wait", N{40}}}, ChannelDeliveryStatus::partial, false, N{40}},
      {"sent+blocked", {{"sent", N{}}, {"blocked", N{}}}, ChannelDeliveryStatus::partial, true, N{}},
      {"unknown+sent", {{"unknown", N{}}, {"sent", N{}}}, ChannelDeliveryStatus::unknown, true, N{}},
      {"unknown+ready", {{"unknown", N{}}, {"ready", N{}}}, ChannelDeliveryStatus::partial, false, N{}},
      {"all sent", {{"sent", N{}}, {"sent", N{}}}, ChannelDeliveryStatus::sent, true, N{}},
      {"cancelled+expired", {{"cancelled", N{}}, {"expired", N{}}}, ChannelDeliveryStatus::blocked, true, N{}},
      {"all cancelled", {{"cancelled", N{}}, {"cancelled", N{}}}, ChannelDeliveryStatus::cancelled, true, N{}},
      {"all expired", {{"expired", N{}}, {"expired", N{}}}, ChannelDeliveryStatus::expired, true, N{}},
      {"dispatching+ready", {{"dispatching", N{}}, {"ready", N{}}}, ChannelDeliveryStatus::dispatching, false, N{}},
      {"ready+staging", {{"ready", N{}}, {"staging", N{}}}, ChannelDeliveryStatus::ready, false, N{}},
      {"staging+blocked", {{"staging", N{}}, {"blocked", N{}}}, ChannelDeliveryStatus::staging, false, N{}},
      {"retry times 30, 10, none",
       {{"retry_wait", N{30}}, {"retry_wait", N{10}}, {"retry_wait", N{}}},
       ChannelDeliveryStatus::retry_wait,
       false,
       N{10}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("d{}", n++);
    make_ready(id, "done", static_cast<int>(c.items.size()));
    ASSERT_TRUE(conn().execute_with(
        "UPDATE channel_deliveries SET status = 'dispatching', lease_owner = 'w', lease_expires_at = 9 WHERE id = ?1",
        id));
    for (std::size_t k = 0; k < c.items.size(); ++k) set_item(fmt::format("{}-{}", id, k), c.items[k].first, c.items[k].second);
    ASSERT_TRUE(refresh_channel_delivery_status(conn(), id, 777));
    const auto d = load(id);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.completed_at, c.settled ? N{777} : N{});
    EXPECT_EQ(d.next_attempt_at, c.next_attempt_at);
    EXPECT_EQ(d.updated_at, 777);
    const bool keeps_lease = c.status == ChannelDeliveryStatus::dispatching;
    EXPECT_EQ(d.lease_owner, keeps_lease ? std::optional<std::string>("w") : std::nullopt);
  }
}

TEST_F(ChannelDeliveryClaims, RollUpOfDeliveryWithoutItemsFails) {
  make_ready("d1", "done", 0);
  auto result = refresh_channel_delivery_status(conn(), "d1", 1000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), db::DbErrorKind::InvalidParameter);
  EXPECT_EQ(result.error().detail(), "delivery has no items");
  EXPECT_EQ(load("d1").updated_at, 100);
}

}  // namespace channel_delivery_claims_test
}  // namespace hadrel::repos
