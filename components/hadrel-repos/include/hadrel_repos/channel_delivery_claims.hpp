// Claiming due channel deliveries under a lease, the expiry sweep that runs
// with every claim, and the roll-up of a delivery's status from its items.
//
// All calls block on the calling thread; the claim may sleep there while it
// waits out a busy store (at most 32 attempts, about one second in all).
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/channel_deliveries.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace hadrel::repos {

// How long a claim holds a delivery.
inline constexpr std::int64_t kChannelDeliveryLeaseMs = 900'000;
// Overdue deliveries ended by one claim at most.
inline constexpr std::int64_t kChannelDeliveryExpirySweepLimit = 100;

// Expires overdue deliveries, then claims the first due delivery (of `run_id`
// when given, else of any run that has succeeded) for `owner` and moves its
// first due item to dispatching. Absent when nothing is due or another
// dispatcher won the race. The claimed item is the delivery's one item in
// dispatching (see list_channel_delivery_items). A blank owner fails with
// InvalidParameter "lease owner and positive duration are required" before
// any database access.
db::DbResult<std::optional<ChannelDeliveryRecord>> claim_due_channel_delivery(db::DbConnection& conn,
                                                                              std::string_view owner,
                                                                              std::int64_t now,
                                                                              std::optional<std::string_view> run_id);

// Recomputes the delivery's status, next_attempt_at, lease and completed_at
// from its items and writes them. Runs inside whatever transaction the caller
// has open; no retry. A delivery without items fails with InvalidParameter
// "delivery has no items" and nothing is written.
db::DbStatus refresh_channel_delivery_status(db::DbConnection& conn, std::string_view delivery_id, std::int64_t now);

}  // namespace hadrel::repos
