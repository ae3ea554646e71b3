#include <hadrel_lib/agent/run/run_store_writes.hpp>

#include <hadrel_db/write_scope.hpp>
#include <hadrel_repos/messages_repo.hpp>

namespace hadrel::app::agent_run {

db::DbResult<repos::MessageRecord> append_message_in_one_write(db::DbConnection& conn, repos::MessageRecord message) {
  auto scope = db::DbWriteScope::open(conn);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto appended = repos::append_session_message(conn, std::move(message));
  // What the append stored stays stored even when a later step of it failed,
  // so the scope commits either way; an error of the commit wins.
  if (auto committed = scope->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return appended;
}

}  // namespace hadrel::app::agent_run
