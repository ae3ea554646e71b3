// The IM conversation a run answers in, bound to the run once when it starts
// (`channel_run_reply_targets`). The binding is immutable: the same target may
// be bound again, another one may not.
//
// All calls block: they run their SQL on the calling thread.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/channel_auto_reply_payload.hpp>

#include <optional>
#include <string_view>

namespace hadrel::repos {

// Stored as one compact JSON object with the eight keys in field order, absent
// values written as null; a text that is not valid UTF-8 is a Conversion error.
// Binds `payload` to the run, or checks it against the target already bound.
// A different target fails with InvalidParameter
// "channel run reply target is immutable" and leaves the stored one as it was.
db::DbStatus bind_channel_run_reply_target(db::DbConnection& conn, std::string_view run_id,
                                           const ChannelAutoReplyPayload& payload);

// Absent when the run has no target; stored text that does not parse is a
// Conversion error.
db::DbResult<std::optional<ChannelAutoReplyPayload>> load_channel_run_reply_target(db::DbConnection& conn,
                                                                                  std::string_view run_id);

}  // namespace hadrel::repos
