// The definition fingerprint of a scheduled task: a SHA-256 over the fields
// that say what the task does, normalised so that surrounding white space,
// trailing path separators, JSON member order, JSON formatting and absent-
// versus-null members do not count. The unique index on the column turns a
// second identical definition into a key conflict.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::db {

// 64 lower-case hex digits. A pure function of its inputs; cannot fail. Both
// the repository (from a record) and the migration backfill (from stored
// column texts) call it, so every input is normalised here.
std::string scheduled_task_fingerprint(std::string_view name,
                                       std::string_view prompt,
                                       std::string_view schedule_kind,
                                       std::string_view schedule_config,
                                       std::optional<std::string_view> work_dir,
                                       std::string_view mode,
                                       std::optional<std::string_view> model_tier,
                                       std::optional<std::string_view> run_hints,
                                       std::optional<std::string_view> target_session_id);

// The text that is digested, exposed so tests can check its lines.
std::string scheduled_task_fingerprint_text(std::string_view name,
                                            std::string_view prompt,
                                            std::string_view schedule_kind,
                                            std::string_view schedule_config,
                                            std::optional<std::string_view> work_dir,
                                            std::string_view mode,
                                            std::optional<std::string_view> model_tier,
                                            std::optional<std::string_view> run_hints,
                                            std::optional<std::string_view> target_session_id);

}  // namespace hadrel::db
