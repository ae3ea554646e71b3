#include <hadrel_repos/channel_delivery_claims.hpp>

#include "channel_delivery_retry.hpp"
#include "repo_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace hadrel::repos {

namespace channel_delivery_claims_detail {

namespace dv = hadrel::types;
using ItemStatus = dv::ChannelDeliveryItemStatus;
using DeliveryStatus = dv::ChannelDeliveryStatus;

constexpr std::string_view kSelectOverdue =
    "SELECT id FROM channel_deliveries WHERE expires_at IS NOT NULL AND expires_at <= ?1"
    " AND status IN ('draft', 'staging', 'ready', 'retry_wait', 'partial') ORDER BY expires_at ASC LIMIT ?2";

constexpr std::string_view kExpireItems =
    "UPDATE channel_delivery_items SET status = 'expired', next_attempt_at = NULL,"
    " error_code = COALESCE(error_code, 'delivery_expired'),"
    " error_detail = COALESCE(error_detail, 'delivery expired before dispatch'), updated_at = ?2"
    " WHERE delivery_id = ?1 AND status IN ('staging', 'ready', 'retry_wait')";

constexpr std::string_view kCountAllItems = "SELECT COUNT(*) AS total FROM channel_delivery_items WHERE delivery_id = ?1";

constexpr std::string_view kExpireDelivery =
    "UPDATE channel_deliveries SET status = 'expired', next_attempt_at = NULL, lease_owner = NULL,"
    " lease_expires_at = NULL, completed_at = ?2, updated_at = ?2 WHERE id = ?1";

// The due-delivery query: the first placeholder slot takes the run join, the
// second the run condition. ?1 to ?4 are now; ?5 the run id when given.
constexpr std::string_view kSelectDueTemplate =
    "SELECT d.id FROM channel_deliveries d{}"
    " WHERE d.status IN ('ready', 'retry_wait', 'partial')"
    " AND (d.expires_at IS NULL OR d.expires_at > ?1)"
    " AND (d.next_attempt_at IS NULL OR d.next_attempt_at <= ?2)"
    " AND (d.lease_expires_at IS NULL OR d.lease_expires_at <= ?3)"
    " AND EXISTS (SELECT 1 FROM channel_delivery_items i WHERE i.delivery_id = d.id"
    " AND i.status IN ('ready', 'retry_wait') AND (i.next_attempt_at IS NULL OR i.next_attempt_at <= ?4)){}"
    " ORDER BY COALESCE(d.next_attempt_at, d.created_at) ASC, d.created_at ASC LIMIT 1";

const std::string kSelectDueForRun = fmt::format(fmt::runtime(kSelectDueTemplate), "", " AND d.run_id = ?5");
const std::string kSelectDueOfSucceededRuns =
    fmt::format(fmt::runtime(kSelectDueTemplate), " JOIN agent_runs r ON r.run_id = d.run_id AND r.status = 'succeeded'", "");

constexpr std::string_view kClaimDelivery =
    "UPDATE channel_deliveries SET status = 'dispatching', attempt_count = attempt_count + 1,"
    " next_attempt_at = NULL, lease_owner = ?2, lease_expires_at = ?3, updated_at = ?4"
    " WHERE id = ?1 AND status IN ('ready', 'retry_wait', 'partial')"
    " AND (lease_expires_at IS NULL OR lease_expires_at <= ?4)";

constexpr std::string_view kClaimItem =
    "UPDATE channel_delivery_items SET status = 'dispatching', attempt_count = attempt_count + 1,"
    " next_attempt_at = NULL, updated_at = ?2"
    " WHERE id = (SELECT id FROM channel_delivery_items WHERE delivery_id = ?1"
    " AND status IN ('ready', 'retry_wait') AND (next_attempt_at IS NULL OR next_attempt_at <= ?2)"
    " ORDER BY ordinal ASC LIMIT 1)";

constexpr std::string_view kWriteRollUp =
    "UPDATE channel_deliveries SET status = ?2, next_attempt_at = ?3,"
    " lease_owner = CASE WHEN ?4 THEN lease_owner ELSE NULL END,"
    " lease_expires_at = CASE WHEN ?4 THEN lease_expires_at ELSE NULL END,"
    " completed_at = ?5, updated_at = ?6 WHERE id = ?1";

db::DbError claim_rule_error(std::string_view message) { return db::DbError::invalid_parameter(std::string(message)); }

bool owner_is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::int64_t lease_end(std::int64_t now) {
  if (now > std::numeric_limits<std::int64_t>::max() - kChannelDeliveryLeaseMs) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return now + kChannelDeliveryLeaseMs;
}

bool is_pending(ItemStatus s) {
  return s == ItemStatus::staging || s == ItemStatus::ready || s == ItemStatus::dispatching ||
         s == ItemStatus::retry_wait;
}

struct RollUp {
  DeliveryStatus status;
  bool settled;
};

RollUp roll_up(const std::vector<ChannelDeliveryItemRecord>& items) {
  const auto any = [&](ItemStatus s) {
    return std::any_of(items.begin(), items.end(), [s](const auto& i) { return i.status == s; });
  };
  const auto all = [&](ItemStatus s) {
    return std::all_of(items.begin(), items.end(), [s](const auto& i) { return i.status == s; });
  };
  const bool pending = std::any_of(items.begin(), items.end(), [](const auto& i) { return is_pending(i.status); });
  if (any(ItemStatus::unknown) && pending) return {DeliveryStatus::partial, false};
  if (any(ItemStatus::unknown)) return {DeliveryStatus::unknown, true};
  if (all(ItemStatus::sent)) return {DeliveryStatus::sent, true};
  if (any(ItemStatus::sent)) return {DeliveryStatus::partial, !pending};
  if (any(ItemStatus::dispatching)) return {DeliveryStatus::dispatching, false};
  if (any(ItemStatus::retry_wait)) return {DeliveryStatus::retry_wait, false};
  if (any(ItemStatus::ready)) return {DeliveryStatus::ready, false};
  if (any(ItemStatus::staging)) return {DeliveryStatus::staging, false};
  if (all(ItemStatus::cancelled)) return {DeliveryStatus::cancelled, true};
  if (all(ItemStatus::expired)) return {DeliveryStatus::expired, true};
  return {DeliveryStatus::blocked, true};
}

db::DbStatus expiry_sweep(db::DbConnection& conn, std::int64_t now) {
  HADREL_REPOS_TRY(rows, conn.query_rows(kSelectOverdue, {db::DbValue::integer(now),
                                                          db::DbValue::integer(kChannelDeliveryExpirySweepLimit)}));
  for (const auto& row : rows) {
    HADREL_REPOS_TRY(id, row.get_string(0));
    HADREL_REPOS_CHECK(conn.execute_cached_with(kExpireItems, id, now));
    HADREL_REPOS_TRY(count_row, conn.query_row_cached(kCountAllItems, {db::DbValue::text(id)}));
    std::int64_t total = 0;
    if (count_row) {
      HADREL_REPOS_TRY(count, count_row->get_i64(0));
      total = count;
    }
    if (total > 0) {
      HADREL_REPOS_CHECK(refresh_channel_delivery_status(conn, id, now));
    } else {
      HADREL_REPOS_CHECK(conn.execute_cached_with(kExpireDelivery, id, now));
    }
  }
  return {};
}

db::DbResult<std::optional<ChannelDeliveryRecord>> claim_in_transaction(db::DbConnection& conn, std::string_view owner,
                                                                        std::int64_t now, std::int64_t lease_until,
                                                                        std::optional<std::string_view> run_id) {
  HADREL_REPOS_CHECK(expiry_sweep(conn, now));
  db::DbParams params = {db::DbValue::integer(now), db::DbValue::integer(now), db::DbValue::integer(now),
                         db::DbValue::integer(now)};
  if (run_id) params.push_back(db::DbValue::text(std::string(*run_id)));
  HADREL_REPOS_TRY(selected,
                   conn.query_row_cached(run_id ? kSelectDueForRun : kSelectDueOfSucceededRuns, std::move(params)));
  if (!selected) return std::optional<ChannelDeliveryRecord>{};
  HADREL_REPOS_TRY(id, selected->get_string(0));
  HADREL_REPOS_TRY(claimed, conn.execute_cached_with(kClaimDelivery, id, owner, lease_until, now));
  if (claimed == 0) return std::optional<ChannelDeliveryRecord>{};
  HADREL_REPOS_TRY(item_claimed, conn.execute_cached_with(kClaimItem, id, now));
  if (item_claimed == 0) return std::unexpected(claim_rule_error("delivery claim selected no due item"));
  HADREL_REPOS_TRY(reread, load_channel_delivery(conn, id));
  if (!reread) return std::unexpected(claim_rule_error("claimed delivery disappeared"));
  return reread;
}

}  // namespace channel_delivery_claims_detail

namespace cdc = channel_delivery_claims_detail;

db::DbResult<std::optional<ChannelDeliveryRecord>> claim_due_channel_delivery(db::DbConnection& conn,
                                                                              std::string_view owner,
                                                                              std::int64_t now,
                                                                              std::optional<std::string_view> run_id) {
  if (cdc::owner_is_blank(owner)) return std::unexpected(cdc::claim_rule_error("lease owner and positive duration are required"));
  const std::int64_t lease_until = cdc::lease_end(now);
  return channel_delivery_retry::run_with_busy_retry(
      conn, [&](db::DbConnection& c) { return cdc::claim_in_transaction(c, owner, now, lease_until, run_id); });
}

db::DbStatus refresh_channel_delivery_status(db::DbConnection& conn, std::string_view delivery_id, std::int64_t now) {
  HADREL_REPOS_TRY(items, list_channel_delivery_items(conn, delivery_id));
  if (items.empty()) return std::unexpected(cdc::claim_rule_error("delivery has no items"));
  const cdc::RollUp result = cdc::roll_up(items);
  std::optional<std::int64_t> next_attempt_at;
  bool dispatching = false;
  for (const auto& item : items) {
    if (item.status == cdc::ItemStatus::dispatching) dispatching = true;
    if (item.status == cdc::ItemStatus::retry_wait && item.next_attempt_at) {
      next_attempt_at = next_attempt_at ? std::min(*next_attempt_at, *item.next_attempt_at) : *item.next_attempt_at;
    }
  }
  const std::optional<std::int64_t> completed_at = result.settled ? std::optional<std::int64_t>{now} : std::nullopt;
  HADREL_REPOS_CHECK(conn.execute_cached_with(cdc::kWriteRollUp, delivery_id, types::word_of(result.status),
                                              next_attempt_at, dispatching, completed_at, now));
  return {};
}

}  // namespace hadrel::repos
