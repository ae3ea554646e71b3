// Whether an installed plugin is really active in a workspace: its
// installation wants it enabled, the workspace's activation names exactly the
// active revision and is enabled, and the activation's stored grant summary
// still matches that revision and the components it selected. A malformed
// grant never fails the resolution; it leaves the plugin inactive. Also the
// host-scope check of scope identifiers and the plugin store's clock reading.
//
// Stateless functions over a caller-owned connection; they block on SQL on
// the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/plugin_install_ledger.hpp>
#include <hadrel_repos/plugin_records.hpp>

namespace hadrel::product_shell::plugins {

struct PluginInstallationState {
  repos::PluginInstallationRecord installation;
  std::optional<repos::PluginRevisionRecord> active_revision;  // the installation's active revision row
  std::optional<repos::PluginActivationRecord> activation;     // the workspace's activation row
  bool active = false;
  bool revision_matches = false;  // the activation names the installation's active revision
  bool operator==(const PluginInstallationState&) const = default;
};

// The database error of the first read that failed is the result.
std::expected<PluginInstallationState, repos::PluginLedgerError> resolve_plugin_installation_state(
    db::DbConnection& conn, const std::optional<std::string>& workspace_id,
    const repos::PluginInstallationRecord& installation);

// One state per installation, in order; the first database error is the result.
std::expected<std::vector<PluginInstallationState>, repos::PluginLedgerError> resolve_plugin_installation_states(
    db::DbConnection& conn, const std::optional<std::string>& workspace_id,
    const std::vector<repos::PluginInstallationRecord>& installations);

// The grant summary of an activation checked against the revision it names.
bool grant_summary_verified(std::string_view grant_summary_json, std::string_view revision_digest,
                            std::string_view selected_components_json);

struct PluginError {
  std::string code;
  std::string message;
  bool operator==(const PluginError&) const = default;
};

// At most 512 bytes, not blank, no character below U+0020 nor from U+007F to
// U+009F; else "PLUGIN_INVALID_REQUEST" "<field> must be a non-empty bounded host scope".
std::expected<void, PluginError> check_host_scope(std::string_view field, std::string_view value);

inline constexpr std::string_view kClockOutOfRangeText = "system clock is outside the supported range";

// Whole seconds since the Unix epoch; a clock before the epoch or beyond the
// signed 64-bit range is a message error.
db::DbResult<std::int64_t> utc_now_checked();
// The same reading of a given instant.
db::DbResult<std::int64_t> checked_unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace hadrel::product_shell::plugins
