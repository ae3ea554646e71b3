// The session store's side of the written-files registry: one row of
// `session_artifacts` per file a tool wrote in a session. Safe for concurrent
// use (every call holds the core connection's lock for one statement).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <hadrel_db/db_error.hpp>

namespace hadrel::core {

struct CoreState;

// Upserts the row; on a conflict of session and path only the run changes.
db::DbStatus record_session_artifact(const CoreState& state, std::string_view session_id, std::string_view run_id,
                                     std::string_view path);
// The session's paths, oldest first.
db::DbResult<std::vector<std::string>> load_session_artifacts(const CoreState& state, std::string_view session_id);
db::DbResult<bool> session_artifact_exists(const CoreState& state, std::string_view session_id, std::string_view path);

}  // namespace hadrel::core
