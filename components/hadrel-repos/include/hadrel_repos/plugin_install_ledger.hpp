// The plugin installation ledger: the rules that keep the stored plugin facts
// consistent when several requests, retries or restarts touch one plugin.
// - an operation starts at most once per idempotency key; replaying the key
//   with the same target returns the stored operation;
// - an operation's state only moves forward, succeeds only after activation,
//   and its terminal facts never change;
// - installations and activations carry a generation counter; a writer naming
//   an expected generation only succeeds while it is still current.
// What an operation does belongs to the plugin service; the JSON columns are
// stored as given. Times are supplied by the caller.
//
// Stateless functions over a caller-owned connection, safe to call from several
// threads on different connections: consistency comes from the database (unique
// keys, compare-and-set updates, transactions). Every call blocks on SQL on the
// calling thread; begin_plugin_operation may also sleep there while the
// database is busy (about one second at most).
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/plugin_records.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

enum class PluginLedgerErrorKind : std::uint8_t {
  Database,  // a database failure, carried unchanged
  Conflict,  // a rule of the ledger refused the write; the message says which
  Missing,   // what must exist does not; the message names it
};

// A plain value; safe to copy and move between threads.
class PluginLedgerError {
 public:
  static PluginLedgerError database(db::DbError error);
  static PluginLedgerError conflict(std::string message);
  static PluginLedgerError missing(std::string what);

  PluginLedgerErrorKind kind() const noexcept { return kind_; }
  // The Conflict message or the Missing text; empty for Database.
  const std::string& message() const noexcept { return message_; }
  // Database only.
  const std::optional<db::DbError>& db_error() const noexcept { return db_error_; }
  // The message, or the database error's display text.
  std::string text() const;

 private:
  explicit PluginLedgerError(PluginLedgerErrorKind kind) : kind_(kind) {}

  PluginLedgerErrorKind kind_;
  std::string message_;
  std::optional<db::DbError> db_error_;
};

template <class T>
using PluginLedgerResult = std::expected<T, PluginLedgerError>;

// The state words of an operation, in progress order; the last three are terminal.
enum class PluginOperationState : std::uint8_t {
  Resolving,
  Materializing,
  Validating,
  Prepared,
  Activating,
  Succeeded,
  Failed,
  Cancelled,
};

std::string_view plugin_operation_state_word(PluginOperationState state) noexcept;
// Exact, case-sensitive; absent for any other text.
std::optional<PluginOperationState> parse_plugin_operation_state(std::string_view word) noexcept;
bool is_terminal_plugin_operation_state(PluginOperationState state) noexcept;

struct NewPluginOperation {
  std::string operation_id{};
  std::string idempotency_key{};
  std::string kind{};
  std::string state{};
  std::string payload_json{};
  std::optional<std::string> installation_id{};
  std::optional<std::string> target_revision_id{};
  std::int64_t created_at = 0;
};

struct PluginOperationTransition {
  std::string operation_id{};
  std::string from{};  // the state the caller believes is current
  std::string to{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_message_redacted{};
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> finished_at{};
};

struct PluginActivationWrite {
  std::string installation_id{};
  std::string workspace_id{};
  std::string revision_id{};
  bool enabled = true;
  std::string selected_components_json{};
  std::string grant_summary_json{};
  std::string config_json{};
  std::optional<std::int64_t> expected_generation{};  // absent: create a new activation
  std::int64_t now = 0;
};

// Reads; a missing row is absent.
PluginLedgerResult<std::optional<PluginInstallationRecord>> get_plugin_installation(db::DbConnection& conn,
                                                                                  std::string_view installation_id);
// Most recently updated first, equal times by installation id ascending.
PluginLedgerResult<std::vector<PluginInstallationRecord>> list_plugin_installations(db::DbConnection& conn,
                                                                                 std::string_view scope);
PluginLedgerResult<std::optional<PluginRevisionRecord>> get_plugin_revision(db::DbConnection& conn,
                                                                          std::string_view installation_id,
                                                                          std::string_view revision_id);
PluginLedgerResult<std::optional<PluginRevisionRecord>> get_plugin_revision_by_digest(db::DbConnection& conn,
                                                                                    std::string_view installation_id,
                                                                                    std::string_view digest);
PluginLedgerResult<std::optional<PluginActivationRecord>> get_plugin_activation(db::DbConnection& conn,
                                                                              std::string_view installation_id,
                                                                              std::string_view workspace_id);
PluginLedgerResult<std::optional<PluginOperationRecord>> get_plugin_operation(db::DbConnection& conn,
                                                                            std::string_view operation_id);
PluginLedgerResult<std::optional<PluginOperationRecord>> get_plugin_operation_by_key(db::DbConnection& conn,
                                                                                   std::string_view idempotency_key);

// Every field but created_at is equal.
bool same_revision_metadata(const PluginRevisionRecord& a, const PluginRevisionRecord& b);

// Same installation, kind, target revision and payload (id and state are not compared).
bool same_operation_target(const PluginOperationRecord& stored, const NewPluginOperation& op);

// Whether an operation may move from one state word to another: unknown words,
// leaving a terminal state, moving backwards and succeeding other than from
// activating are refused with a Conflict. Failing or cancelling is allowed from
// any non-terminal state, staying put always; stages may be skipped.
PluginLedgerResult<void> check_operation_transition(std::string_view from, std::string_view to);

// Starts an operation, or returns the stored one when its idempotency key was
// used before with the same target. Retries while the database is busy.
PluginLedgerResult<PluginOperationRecord> begin_plugin_operation(db::DbConnection& conn, const NewPluginOperation& op);

// Moves an operation from `from` to `to` in one transaction. Repeating the
// final transition of a terminal operation with the same facts is a replay
// that returns the stored record.
PluginLedgerResult<PluginOperationRecord> transition_plugin_operation(db::DbConnection& conn,
                                                                      const PluginOperationTransition& transition);

// Sets the desired state ("enabled", "disabled" or "removed") of an
// installation still at `expected_generation`, moving it to the next
// generation. Disabling or removing also moves every activation of the
// installation to its next generation.
PluginLedgerResult<PluginInstallationRecord> set_plugin_desired_state(db::DbConnection& conn,
                                                                      std::string_view installation_id,
                                                                      std::string_view desired_state,
                                                                      std::int64_t expected_generation,
                                                                      std::int64_t updated_at);

// Creates an activation (no expected generation; it starts at 0) or updates
// the one still at the expected generation, after checking that the revision
// belongs to the installation.
PluginLedgerResult<PluginActivationRecord> upsert_plugin_activation(db::DbConnection& conn,
                                                                    const PluginActivationWrite& write);

}  // namespace hadrel::repos
