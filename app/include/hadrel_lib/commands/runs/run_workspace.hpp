// The directory a run works in: the session's own directory when it has one,
// otherwise a dated directory `<default root>/<YYYY-MM-DD>/<session id>/`
// with `outputs` and `work`, recorded on the session. Never fails: every
// failure is a line on standard error and ends in the default root.
#pragma once

#include <hadrel_db/connection.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::runs {

// Non-empty after trimming, at most 128 bytes, ASCII letters, digits, "_" and "-".
bool is_safe_workspace_session_id(std::string_view session_id);

// `date` is the local date as "YYYY-MM-DD".
std::string allocate_run_workspace(db::DbConnection& conn, std::string_view session_id,
                                   const std::optional<std::string>& current_dir,
                                   const std::filesystem::path& default_root, std::string_view date);
// The same with today's local date.
std::string allocate_run_workspace(db::DbConnection& conn, std::string_view session_id,
                                   const std::optional<std::string>& current_dir,
                                   const std::filesystem::path& default_root);

}  // namespace hadrel::app::runs
