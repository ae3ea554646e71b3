#include "run_input_queue_commands.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_agent_runtime/message_queue.hpp>
#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_agent_runtime/running_runs.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/host/product_dispatch/run_command_records.hpp>
#include <hadrel_lib/run/approval_answers.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_status.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::product_dispatch {

namespace run_input_queue_detail {

namespace rt = agent_runtime;
using repos::RunInputItem;
using types::RunInputMode;

constexpr std::size_t kConsumedIdLength = 21;

std::expected<std::int64_t, std::string> read_expected_revision(const nlohmann::json& args) {
  if (auto revision = args_opt_i64(args, "expectedRevision")) return *revision;
  return std::unexpected(std::string("expectedRevision is required"));
}

// The session id every queue command starts with, checked against this store.
std::expected<std::string, std::string> checked_session(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id) return session_id;
  if (auto owned = require_session_in_tenant(core, *session_id); !owned) return std::unexpected(owned.error());
  return session_id;
}

// "qi_<ms>_<ns in lower-case hex>" from one clock reading; before the epoch both are 0.
std::string new_item_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count(), 0);
  return fmt::format("qi_{}_{:x}", ns / 1'000'000, ns);
}

// An input a pending approval or question took instead of the queue; never stored.
RunInputItem consumed_run_input_item(std::string_view session_id, std::optional<std::string> run_id,
                                     RunInputMode mode, std::string text, std::string_view kind) {
  const std::int64_t now = util::now_unix_ms();
  RunInputItem item;
  item.id = "consumed-" + util::generate_nanoid(util::kNanoidAlphabet, kConsumedIdLength);
  item.session_id = std::string(session_id);
  item.run_id = std::move(run_id);
  item.mode = mode;
  item.text = std::move(text);
  item.position = 0;
  item.priority = 0;
  item.revision = 1;
  item.created_at = now;
  item.updated_at = now;
  item.consumed = std::string(kind);
  return item;
}

// The named run must have a row in this session and still be active. For an
// enqueue, a run that is starting in this process and has no row yet counts too.
std::expected<void, std::string> check_input_run(db::DbConnection& conn, std::string_view session_id,
                                                 std::string_view run_id, bool accept_starting) {
  auto run = repos::get_agent_run(conn, run_id);
  if (!run) return std::unexpected(run.error().text());
  if (!*run) {
    if (accept_starting && rt::is_run_registered(run_id, session_id)) return {};
    return std::unexpected(std::string(rt::kRunInputNoRun));
  }
  if ((*run)->session_id != session_id) return std::unexpected(std::string(rt::kRunInputRunOfOtherSession));
  if (repos::run_status_is_terminal((*run)->status)) return std::unexpected(std::string(rt::kRunInputRunEnded));
  return {};
}

CommandResult enqueue_run_input(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = checked_session(core, args);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto text = args_opt_trimmed_str(args, "text");
  if (!text) {
    auto content = args_required_trimmed_str(args, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    text = std::move(*content);
  }
  std::optional<std::string> mode_text;
  if (const nlohmann::json* mode = args_member(args, "mode"); mode && !mode->is_null()) {
    if (!mode->is_string()) return std::unexpected(std::string("mode must be a string"));
    mode_text = std::string(util::trim_unicode(mode->get_ref<const std::string&>()));
  }
  auto mode = rt::parse_run_input_mode(mode_text);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const auto run_id = args_opt_trimmed_str(args, "runId");

  // A pending permission request or question takes the text as its answer.
  rt::ReplyResolution offered = rt::resolve_approval_from_reply(*session_id, *text);
  if (auto* resolved = std::get_if<rt::ResolvedApproval>(&offered)) {
    remember_approval_decision(core, resolved->request, resolved->decision);
    return run_input_item_to_json(
        consumed_run_input_item(*session_id, resolved->request.run_id, *mode, std::move(*text), "approval"));
  }
  if (auto* pending = std::get_if<rt::ApprovalStillPending>(&offered)) {
    return run_input_item_to_json(
        consumed_run_input_item(*session_id, pending->request.run_id, *mode, std::move(*text), "approval_hint"));
  }
  if (rt::answer_latest_question_from_reply(*session_id, *text)) {
    return run_input_item_to_json(consumed_run_input_item(*session_id, run_id, *mode, std::move(*text), "question"));
  }

  auto lock = core::core_db_lock(core);
  if (run_id) {
    if (auto checked = check_input_run(lock.connection(), *session_id, *run_id, true); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  auto added = rt::add_run_input(
      lock.connection(),
      rt::NewRunInput{new_item_id(), *session_id, run_id, std::string(repos::run_input_mode_json_word(*mode)), *text});
  if (!added) return std::unexpected(std::move(added.error()));
  return run_input_item_to_json(*added);
}

CommandResult update_run_input(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = checked_session(core, args);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto id = args_required_trimmed_str(args, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto text = args_required_trimmed_str(args, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto revision = read_expected_revision(args);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto mode_text = args_required_trimmed_str(args, "mode");
  if (!mode_text) return std::unexpected(std::move(mode_text.error()));
  // Edits take only the exact mode names.
  const auto mode = types::parse_run_input_mode(*mode_text);
  if (!mode) return std::unexpected("unsupported run input mode: " + *mode_text);

  auto lock = core::core_db_lock(core);
  if (auto refreshed = rt::refresh_run_input_queue_snapshot(lock.connection(), *session_id); !refreshed)
    return std::unexpected(std::move(refreshed.error()));
  auto edited = rt::edit_run_input(lock.connection(), *session_id, *id, *revision, *text,
                                   repos::run_input_mode_json_word(*mode));
  if (!edited) return std::unexpected(std::move(edited.error()));
  return run_input_item_to_json(*edited);
}

CommandResult move_run_input(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = checked_session(core, args);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto id = args_required_trimmed_str(args, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto revision = read_expected_revision(args);
  if (!revision) return std::unexpected(std::move(revision.error()));
  const auto before_id = args_opt_trimmed_str(args, "beforeId");
  const auto after_id = args_opt_trimmed_str(args, "afterId");

  auto lock = core::core_db_lock(core);
  if (auto refreshed = rt::refresh_run_input_queue_snapshot(lock.connection(), *session_id); !refreshed)
    return std::unexpected(std::move(refreshed.error()));
  auto as_view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  auto moved =
      rt::reorder_run_input(lock.connection(), *session_id, *id, *revision, as_view(before_id), as_view(after_id));
  if (!moved) return std::unexpected(std::move(moved.error()));
  return run_input_items_to_json(*moved);
}

// cancel_run_input and clear_run_input_queue: one item by id, else the whole queue.
CommandResult cancel_run_input(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = checked_session(core, args);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  const auto id = args_opt_trimmed_str(args, "id");

  auto lock = core::core_db_lock(core);
  auto rows = rt::load_run_input_queue(lock.connection(), *session_id);
  if (!rows) return std::unexpected(rows.error().text());
  if (!id) {
    if (auto cleared = rt::clear_run_input_queue(lock.connection(), *session_id); !cleared)
      return std::unexpected(cleared.error().text());
  } else if (std::ranges::find(*rows, *id, &RunInputItem::id) != rows->end()) {
    // An id of another session is never touched.
    if (auto deleted = rt::delete_run_input_item(lock.connection(), *id); !deleted)
      return std::unexpected(deleted.error().text());
  }
  return nlohmann::json{{"ok", true}};
}

CommandResult dispatch_run_input_now(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = checked_session(core, args);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto run_id = args_required_trimmed_str(args, "runId");
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  auto id = args_required_trimmed_str(args, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto revision = read_expected_revision(args);
  if (!revision) return std::unexpected(std::move(revision.error()));

  auto lock = core::core_db_lock(core);
  if (auto checked = check_input_run(lock.connection(), *session_id, *run_id, false); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto refreshed = rt::refresh_run_input_queue_snapshot(lock.connection(), *session_id); !refreshed)
    return std::unexpected(std::move(refreshed.error()));
  auto dispatched = rt::steer_run_input_now(lock.connection(), *session_id, *id, *revision, *run_id);
  if (!dispatched) return std::unexpected(std::move(dispatched.error()));
  return nlohmann::json{
      {"status", "accepted"}, {"item", run_input_item_to_json(*dispatched)}, {"injectionBoundary", "nextSafePoint"}};
}

CommandResult list_run_input_queue(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = checked_session(core, args);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto lock = core::core_db_lock(core);
  // The listing answers the snapshot even when it could not be brought up to date.
  (void)rt::refresh_run_input_queue_snapshot(lock.connection(), *session_id);
  return run_input_items_to_json(rt::run_input_queue_snapshot(*session_id).value_or(std::vector<RunInputItem>{}));
}

}  // namespace run_input_queue_detail

std::optional<CommandResult> run_input_queue_command(const core::CoreState& core, std::string_view name,
                                                     const nlohmann::json& args) {
  namespace d = run_input_queue_detail;
  if (name == "enqueue_run_input") return d::enqueue_run_input(core, args);
  if (name == "update_run_input") return d::update_run_input(core, args);
  if (name == "move_run_input") return d::move_run_input(core, args);
  if (name == "cancel_run_input" || name == "clear_run_input_queue") return d::cancel_run_input(core, args);
  if (name == "dispatch_run_input_now") return d::dispatch_run_input_now(core, args);
  if (name == "list_run_input_queue") return d::list_run_input_queue(core, args);
  return std::nullopt;
}

}  // namespace hadrel::app::product_dispatch
