// Writes of a run's store jobs that group their statements into one transaction.
#pragma once

#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::db {
class DbConnection;
}  // namespace hadrel::db

namespace hadrel::app::agent_run {

// append_session_message as one write transaction (a savepoint inside an open
// one): the row, the session touch and the branch links commit once instead
// of once each. Committed before it returns.
db::DbResult<repos::MessageRecord> append_message_in_one_write(db::DbConnection& conn, repos::MessageRecord message);

}  // namespace hadrel::app::agent_run
