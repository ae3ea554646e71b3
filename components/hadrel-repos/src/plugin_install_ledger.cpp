#include <hadrel_repos/plugin_install_ledger.hpp>

#include "repo_support.hpp"

#include <hadrel_db/transaction.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <thread>

namespace hadrel::repos {

namespace plugin_install_ledger_detail {

constexpr std::string_view kSelectInstallation =
    "SELECT installation_id,source_id,name,scope,active_revision_id,desired_state,config_json,generation,created_at,"
    "updated_at FROM plugin_installations WHERE installation_id=?";
constexpr std::string_view kListInstallations =
    "SELECT installation_id,source_id,name,scope,active_revision_id,desired_state,config_json,generation,created_at,"
    "updated_at FROM plugin_installations WHERE scope=? ORDER BY updated_at DESC,installation_id";
constexpr std::string_view kSelectRevision =
    "SELECT revision_id,installation_id,digest,display_version,source_commit,package_root,descriptor_json,"
    "capability_profile,created_at FROM plugin_revisions WHERE installation_id=? AND revision_id=?";
constexpr std::string_view kSelectRevisionByDigest =
    "SELECT revision_id,installation_id,digest,display_version,source_commit,package_root,descriptor_json,"
    "capability_profile,created_at FROM plugin_revisions WHERE installation_id=? AND digest=?";
constexpr std::string_view kSelectActivation =
    "SELECT installation_id,workspace_id,revision_id,enabled,selected_components_json,grant_summary_json,config_json,"
    "generation,created_at,updated_at FROM plugin_activations WHERE installation_id=? AND workspace_id=?";
constexpr std::string_view kSelectOperation =
    "SELECT operation_id,idempotency_key,installation_id,kind,target_revision_id,state,payload_json,error_code,"
    "error_message_redacted,created_at,updated_at,finished_at FROM plugin_operations WHERE operation_id=?";
constexpr std::string_view kSelectOperationByKey =
    "SELECT operation_id,idempotency_key,installation_id,kind,target_revision_id,state,payload_json,error_code,"
    "error_message_redacted,created_at,updated_at,finished_at FROM plugin_operations WHERE idempotency_key=?";

constexpr std::string_view kInsertOperation =
    "INSERT INTO plugin_operations(operation_id,idempotency_key,installation_id,kind,target_revision_id,state,"
    "payload_json,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kTransitionOperation =
    "UPDATE plugin_operations SET state=?,error_code=?,error_message_redacted=?,updated_at=?,finished_at=? "
    "WHERE operation_id=? AND state=?";
constexpr std::string_view kSetDesiredState =
    "UPDATE plugin_installations SET desired_state=?,generation=generation+1,updated_at=? "
    "WHERE installation_id=? AND generation=?";
constexpr std::string_view kBumpActivationGenerations =
    "UPDATE plugin_activations SET generation=generation+1,updated_at=? WHERE installation_id=?";
constexpr std::string_view kCountRevision =
    "SELECT COUNT(*) FROM plugin_revisions WHERE revision_id=? AND installation_id=?";
constexpr std::string_view kUpdateActivation =
    "UPDATE plugin_activations SET revision_id=?,enabled=?,selected_components_json=?,grant_summary_json=?,"
    "config_json=?,generation=generation+1,updated_at=? WHERE installation_id=? AND workspace_id=? AND generation=?";
constexpr std::string_view kInsertActivation =
    "INSERT INTO plugin_activations(installation_id,workspace_id,revision_id,enabled,selected_components_json,"
    "grant_summary_json,config_json,generation,created_at,updated_at) VALUES(?,?,?,?,?,?,?,0,?,?)";

constexpr std::array<std::string_view, 8> kStateWords = {"resolving",  "materializing", "validating", "prepared",
                                                         "activating", "succeeded",     "failed",     "cancelled"};

// Busy inserts: 32 attempts in all, pausing 3 ms after the first failure and
// 2 ms longer after each further one (about one second in total).
constexpr int kInsertAttempts = 32;
constexpr int kFirstBusyPauseMs = 3;
constexpr int kBusyPauseStepMs = 2;

// Propagates a ledger result's error, or binds its value.
#define HADREL_LEDGER_TRY(var, expr)                                              \
  auto var##_result_ = (expr);                                                    \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

// Turns a database result into a ledger result, binding its value.
#define HADREL_LEDGER_DB_TRY(var, expr)                                                         \
  auto var##_result_ = (expr);                                                                  \
  if (!var##_result_) return std::unexpected(PluginLedgerError::database(std::move(var##_result_.error()))); \
  auto var = std::move(*var##_result_)

template <class T>
PluginLedgerResult<T> from_db(db::DbResult<T> result) {
  if (!result) return std::unexpected(PluginLedgerError::database(std::move(result.error())));
  return std::move(*result);
}

std::unexpected<PluginLedgerError> conflict(std::string_view message) {
  return std::unexpected(PluginLedgerError::conflict(std::string(message)));
}

std::unexpected<PluginLedgerError> missing(std::string_view what) {
  return std::unexpected(PluginLedgerError::missing(std::string(what)));
}

int progress_rank(PluginOperationState state) { return static_cast<int>(state); }

}  // namespace plugin_install_ledger_detail

namespace pil = plugin_install_ledger_detail;

PluginLedgerError PluginLedgerError::database(db::DbError error) {
  PluginLedgerError e(PluginLedgerErrorKind::Database);
  e.db_error_ = std::move(error);
  return e;
}

PluginLedgerError PluginLedgerError::conflict(std::string message) {
  PluginLedgerError e(PluginLedgerErrorKind::Conflict);
  e.message_ = std::move(message);
  return e;
}

PluginLedgerError PluginLedgerError::missing(std::string what) {
  PluginLedgerError e(PluginLedgerErrorKind::Missing);
  e.message_ = std::move(what);
  return e;
}

std::string PluginLedgerError::text() const {
  if (db_error_) return db_error_->text();
  return message_;
}

std::string_view plugin_operation_state_word(PluginOperationState state) noexcept {
  return pil::kStateWords[static_cast<std::size_t>(state)];
}

std::optional<PluginOperationState> parse_plugin_operation_state(std::string_view word) noexcept {
  for (std::size_t i = 0; i < pil::kStateWords.size(); ++i) {
    if (pil::kStateWords[i] == word) return static_cast<PluginOperationState>(i);
  }
  return std::nullopt;
}

bool is_terminal_plugin_operation_state(PluginOperationState state) noexcept {
  return state == PluginOperationState::Succeeded || state == PluginOperationState::Failed ||
         state == PluginOperationState::Cancelled;
}

PluginLedgerResult<std::optional<PluginInstallationRecord>> get_plugin_installation(db::DbConnection& conn,
                                                                                  std::string_view installation_id) {
  return pil::from_db(repo_support::read_single_row(conn, pil::kSelectInstallation, db::db_params(installation_id),
                                                    decode_plugin_installation_row));
}

PluginLedgerResult<std::vector<PluginInstallationRecord>> list_plugin_installations(db::DbConnection& conn,
                                                                                 std::string_view scope) {
  return pil::from_db(
      repo_support::read_row_list(conn, pil::kListInstallations, db::db_params(scope), decode_plugin_installation_row));
}

PluginLedgerResult<std::optional<PluginRevisionRecord>> get_plugin_revision(db::DbConnection& conn,
                                                                          std::string_view installation_id,
                                                                          std::string_view revision_id) {
  return pil::from_db(repo_support::read_single_row(conn, pil::kSelectRevision,
                                                    db::db_params(installation_id, revision_id),
                                                    decode_plugin_revision_row));
}

PluginLedgerResult<std::optional<PluginRevisionRecord>> get_plugin_revision_by_digest(db::DbConnection& conn,
                                                                                    std::string_view installation_id,
                                                                                    std::string_view digest) {
  return pil::from_db(repo_support::read_single_row(conn, pil::kSelectRevisionByDigest,
                                                    db::db_params(installation_id, digest),
                                                    decode_plugin_revision_row));
}

PluginLedgerResult<std::optional<PluginActivationRecord>> get_plugin_activation(db::DbConnection& conn,
                                                                              std::string_view installation_id,
                                                                              std::string_view workspace_id) {
  return pil::from_db(repo_support::read_single_row(conn, pil::kSelectActivation,
                                                    db::db_params(installation_id, workspace_id),
                                                    decode_plugin_activation_row));
}

PluginLedgerResult<std::optional<PluginOperationRecord>> get_plugin_operation(db::DbConnection& conn,
                                                                            std::string_view operation_id) {
  return pil::from_db(repo_support::read_single_row(conn, pil::kSelectOperation, db::db_params(operation_id),
                                                    decode_plugin_operation_row));
}

PluginLedgerResult<std::optional<PluginOperationRecord>> get_plugin_operation_by_key(db::DbConnection& conn,
                                                                                   std::string_view idempotency_key) {
  return pil::from_db(repo_support::read_single_row(conn, pil::kSelectOperationByKey, db::db_params(idempotency_key),
                                                    decode_plugin_operation_row));
}

bool same_revision_metadata(const PluginRevisionRecord& a, const PluginRevisionRecord& b) {
  return a.revision_id == b.revision_id && a.installation_id == b.installation_id && a.digest == b.digest &&
         a.display_version == b.display_version && a.source_commit == b.source_commit &&
         a.package_root == b.package_root && a.descriptor_json == b.descriptor_json &&
         a.capability_profile == b.capability_profile;
}

bool same_operation_target(const PluginOperationRecord& stored, const NewPluginOperation& op) {
  return stored.installation_id == op.installation_id && stored.kind == op.kind &&
         stored.target_revision_id == op.target_revision_id && stored.payload_json == op.payload_json;
}

PluginLedgerResult<void> check_operation_transition(std::string_view from, std::string_view to) {
  const auto from_state = parse_plugin_operation_state(from);
  const auto to_state = parse_plugin_operation_state(to);
  if (!from_state || !to_state) return pil::conflict("invalid operation state");
  if (is_terminal_plugin_operation_state(*from_state) && *to_state != *from_state) {
    return pil::conflict("terminal operation cannot transition");
  }
  if (*to_state == *from_state) return {};
  if (*to_state == PluginOperationState::Cancelled || *to_state == PluginOperationState::Failed) return {};
  if (pil::progress_rank(*to_state) < pil::progress_rank(*from_state)) {
    return pil::conflict("operation state cannot move backwards");
  }
  if (*to_state == PluginOperationState::Succeeded && *from_state != PluginOperationState::Activating) {
    return pil::conflict("operation can only succeed after activation");
  }
  return {};
}

PluginLedgerResult<PluginOperationRecord> begin_plugin_operation(db::DbConnection& conn,
                                                                 const NewPluginOperation& op) {
  if (auto known = check_operation_transition(op.state, op.state); !known) {
    return std::unexpected(std::move(known.error()));
  }
  if (is_terminal_plugin_operation_state(*parse_plugin_operation_state(op.state))) {
    return pil::conflict("operation cannot begin terminal");
  }
  HADREL_LEDGER_TRY(existing, get_plugin_operation_by_key(conn, op.idempotency_key));
  if (existing) {
    if (same_operation_target(*existing, op)) return std::move(*existing);
    return pil::conflict("idempotency key reused for a different operation target");
  }

  db::DbResult<std::uint64_t> inserted = std::unexpected(db::DbError::invalid_query());
  for (int attempt = 1; attempt <= pil::kInsertAttempts; ++attempt) {
    inserted = conn.execute_cached_with(pil::kInsertOperation, op.operation_id, op.idempotency_key,
                                        op.installation_id, op.kind, op.target_revision_id, op.state,
                                        op.payload_json, op.created_at, op.created_at);
    if (inserted || !db::db_error_is_busy(inserted.error()) || attempt == pil::kInsertAttempts) break;
    const int pause_ms = pil::kFirstBusyPauseMs + (attempt - 1) * pil::kBusyPauseStepMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  if (!inserted) {
    db::DbError error = std::move(inserted.error());
    if (!db::db_error_is_unique_violation(error)) return std::unexpected(PluginLedgerError::database(std::move(error)));
    // A concurrent writer used the same key (or id): its row decides.
    HADREL_LEDGER_TRY(winner, get_plugin_operation_by_key(conn, op.idempotency_key));
    if (winner && same_operation_target(*winner, op)) return std::move(*winner);
    return pil::conflict(error.text());
  }

  HADREL_LEDGER_TRY(stored, get_plugin_operation(conn, op.operation_id));
  if (!stored) return pil::missing(op.operation_id);
  return std::move(*stored);
}

PluginLedgerResult<PluginOperationRecord> transition_plugin_operation(db::DbConnection& conn,
                                                                      const PluginOperationTransition& transition) {
  if (auto allowed = check_operation_transition(transition.from, transition.to); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  HADREL_LEDGER_DB_TRY(tx, db::DbTransaction::begin(conn));
  HADREL_LEDGER_TRY(current, get_plugin_operation(conn, transition.operation_id));
  if (!current) return pil::missing(transition.operation_id);

  const auto stored_state = parse_plugin_operation_state(current->state);
  if (stored_state && is_terminal_plugin_operation_state(*stored_state)) {
    const bool same_facts = current->state == transition.to && current->error_code == transition.error_code &&
                            current->error_message_redacted == transition.error_message_redacted &&
                            current->finished_at == transition.finished_at;
    if (!same_facts) return pil::conflict("terminal operation facts are immutable");
    if (auto committed = tx.commit(); !committed) {
      return std::unexpected(PluginLedgerError::database(std::move(committed.error())));
    }
    return std::move(*current);
  }
  if (current->state != transition.from) return pil::conflict("stale operation state");

  HADREL_LEDGER_DB_TRY(changed, conn.execute_cached_with(pil::kTransitionOperation, transition.to,
                                                         transition.error_code, transition.error_message_redacted,
                                                         transition.updated_at, transition.finished_at,
                                                         transition.operation_id, transition.from));
  (void)changed;
  HADREL_LEDGER_TRY(updated, get_plugin_operation(conn, transition.operation_id));
  if (!updated) return pil::missing(transition.operation_id);
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected(PluginLedgerError::database(std::move(committed.error())));
  }
  return std::move(*updated);
}

PluginLedgerResult<PluginInstallationRecord> set_plugin_desired_state(db::DbConnection& conn,
                                                                      std::string_view installation_id,
                                                                      std::string_view desired_state,
                                                                      std::int64_t expected_generation,
                                                                      std::int64_t updated_at) {
  if (desired_state != "enabled" && desired_state != "disabled" && desired_state != "removed") {
    return pil::conflict("invalid desired state");
  }
  HADREL_LEDGER_DB_TRY(tx, db::DbTransaction::begin(conn));
  HADREL_LEDGER_DB_TRY(changed, conn.execute_cached_with(pil::kSetDesiredState, desired_state, updated_at,
                                                         installation_id, expected_generation));
  if (changed != 1) {
    HADREL_LEDGER_TRY(current, get_plugin_installation(conn, installation_id));
    if (!current) return pil::missing(installation_id);
    return pil::conflict("stale installation generation");
  }
  if (desired_state != "enabled") {
    // Writers still holding an activation's old generation must fail from now on.
    HADREL_LEDGER_DB_TRY(bumped,
                         conn.execute_cached_with(pil::kBumpActivationGenerations, updated_at, installation_id));
    (void)bumped;
  }
  HADREL_LEDGER_TRY(updated, get_plugin_installation(conn, installation_id));
  if (!updated) return pil::missing(installation_id);
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected(PluginLedgerError::database(std::move(committed.error())));
  }
  return std::move(*updated);
}

PluginLedgerResult<PluginActivationRecord> upsert_plugin_activation(db::DbConnection& conn,
                                                                    const PluginActivationWrite& write) {
  // There is no implicit default workspace.
  if (write.workspace_id.empty()) return pil::conflict("workspace marker must be explicit");
  HADREL_LEDGER_DB_TRY(tx, db::DbTransaction::begin(conn));
  HADREL_LEDGER_DB_TRY(params, db::db_params(write.revision_id, write.installation_id));
  HADREL_LEDGER_DB_TRY(count_row, conn.query_row_cached(pil::kCountRevision, std::move(params)));
  if (!count_row) return std::unexpected(PluginLedgerError::database(db::DbError::not_found()));
  HADREL_LEDGER_DB_TRY(revisions, count_row->get_i64(0));
  if (revisions != 1) {
    return pil::missing(fmt::format("revision {} for {}", write.revision_id, write.installation_id));
  }

  if (write.expected_generation) {
    HADREL_LEDGER_DB_TRY(changed,
                         conn.execute_cached_with(pil::kUpdateActivation, write.revision_id, write.enabled,
                                                  write.selected_components_json, write.grant_summary_json,
                                                  write.config_json, write.now, write.installation_id,
                                                  write.workspace_id, *write.expected_generation));
    if (changed != 1) return pil::conflict("stale activation generation");
  } else {
    auto inserted = conn.execute_cached_with(pil::kInsertActivation, write.installation_id, write.workspace_id,
                                             write.revision_id, write.enabled, write.selected_components_json,
                                             write.grant_summary_json, write.config_json, write.now, write.now);
    if (!inserted) {
      if (db::db_error_is_unique_violation(inserted.error())) return pil::conflict(inserted.error().text());
      return std::unexpected(PluginLedgerError::database(std::move(inserted.error())));
    }
  }

  HADREL_LEDGER_TRY(stored, get_plugin_activation(conn, write.installation_id, write.workspace_id));
  if (!stored) return pil::missing(write.workspace_id);
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected(PluginLedgerError::database(std::move(committed.error())));
  }
  return std::move(*stored);
}

#undef HADREL_LEDGER_TRY
#undef HADREL_LEDGER_DB_TRY

}  // namespace hadrel::repos
