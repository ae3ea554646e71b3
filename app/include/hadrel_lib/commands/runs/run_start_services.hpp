// What a run start needs of subsystems that live elsewhere, each behind a
// narrow interface. A service left out is one this build does not have: the
// start then takes the documented default or fails with a coded
// NOT_AVAILABLE_IN_BUILD text, never a pretended success.
#pragma once

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/commands/runs/run_acceptance.hpp>
#include <hadrel_lib/commands/runs/run_options.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>
#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_util/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::runs {

// "NOT_AVAILABLE_IN_BUILD: <what> is not available in this build".
std::string not_available_in_build_text(std::string_view what);

// A chat reply that may answer an approval a waiting run of the session holds.
struct ApprovalDecision {
  bool allow = false;
  bool remember_all_sessions = false;
  bool remember_scope = false;
  bool keepable_as_rule = false;  // only these approvals become permission rules
  std::string rule_key;
  std::string scope;
};

struct ApprovalReply {
  enum class Kind { none_pending, decided, not_a_decision };
  Kind kind = Kind::none_pending;
  std::string waiting_run_id;
  std::optional<ApprovalDecision> decision;                            // decided
  std::optional<agent_runtime::PermissionRequestEvent> pending_request;  // not a decision
};

class ApprovalReplyResolver {
 public:
  virtual ~ApprovalReplyResolver() = default;
  virtual ApprovalReply resolve_approval_reply(std::string_view session_id, std::string_view reply_text) = 0;
};

// The installed skill catalogue and the experts' skill lists.
class SkillDirectory {
 public:
  virtual ~SkillDirectory() = default;
  virtual bool is_installed(std::string_view skill_name) = 0;
  // The skills the experts named by `expert_ids` declare, in order.
  virtual std::vector<std::string> expert_skills(const std::vector<std::string>& expert_ids) = 0;
};

// Showcase replays: the input text of a showcase run and its remote verification.
struct ShowcaseVerification {
  std::vector<std::string> skills;
  std::vector<std::string> mcp_servers;
  std::shared_ptr<RunAcceptor> provenance_acceptor;
};

class ShowcaseService {
 public:
  virtual ~ShowcaseService() = default;
  virtual std::expected<std::string, std::string> render_input(const nlohmann::json& content_and_showcase) = 0;
  virtual boost::asio::awaitable<std::expected<ShowcaseVerification, std::string>> verify(
      repos::ShowcaseRunRequest showcase) = 0;
};

// Model and provider resolution around acceptance.
struct ModelChoice {
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::shared_ptr<const void> prepared;  // what the resolver keeps from choosing to resolving
};

struct ResolvedRunModel {
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::uint64_t context_window = 0;
  std::optional<std::string> login_token;
  std::shared_ptr<const void> details;  // provider records and the rest, handed on to the run
};

// A start failure with the code recorded on the run's row when it exists.
struct StartFailure {
  std::string text;
  std::optional<std::string> code;
};

struct ModelRequest {
  std::string run_id;
  std::string session_id;
  std::string mode;
  std::string goal;
  std::optional<std::string> model_tier;
  std::optional<std::uint64_t> context_window;
  std::optional<repos::ModelAssignment> model_selection;
  std::optional<std::vector<repos::Attachment>> attachments;
  std::optional<repos::RunHints> run_hints;
  std::optional<std::vector<std::string>> auto_disabled_model_ids;
  std::optional<std::map<std::string, std::uint64_t>> model_context_windows;
  std::shared_ptr<agent_runtime::RunEventSink> sink;
};

class RunModelResolver {
 public:
  virtual ~RunModelResolver() = default;
  // Before acceptance: the model the run asks for (emits its own phases).
  virtual boost::asio::awaitable<std::expected<ModelChoice, std::string>> choose(ModelRequest request) = 0;
  // After acceptance: the provider, model, window and fallbacks of a run that is started.
  virtual boost::asio::awaitable<std::expected<ResolvedRunModel, StartFailure>> resolve(ModelRequest request,
                                                                                     ModelChoice choice) = 0;
};

// The attachment normaliser of the context layer.
class AttachmentNormalizer {
 public:
  virtual ~AttachmentNormalizer() = default;
  virtual void normalize(repos::Attachment& attachment) = 0;
};

// The run ids the process-wide registry of live runs holds for a session.
class LiveRunsRegistry {
 public:
  virtual ~LiveRunsRegistry() = default;
  virtual std::vector<std::string> session_run_ids(std::string_view session_id) = 0;
};

// The run itself: the main sequence that drives an admitted run to its end.
// Its result is already terminal.
class RunBody {
 public:
  virtual ~RunBody() = default;
  virtual boost::asio::awaitable<orchestration::RunTerminalOutcome> run(
      std::shared_ptr<const agent_run::RunParams> params) = 0;
  // True when the body writes the run's ledger rows itself (start and terminal).
  virtual bool writes_run_ledger() const noexcept { return false; }
};

struct RunStartServices {
  std::shared_ptr<ApprovalReplyResolver> approvals;  // none: no approval is ever pending
  std::shared_ptr<SkillDirectory> skills;            // none: no skill is installed, experts add none
  std::shared_ptr<ShowcaseService> showcases;        // none: showcase runs fail as not available
  std::shared_ptr<RunModelResolver> models;          // none: every start fails as not available
  std::shared_ptr<AttachmentNormalizer> attachments;  // none: attachments stay as sent
  std::shared_ptr<LiveRunsRegistry> live_runs;       // none: only the store names superseded runs
  std::shared_ptr<RunBody> body;                     // none: the run ends failed as not available
  std::shared_ptr<class RunDeliveryDispatcher> deliveries;  // none: a local run has no IM deliveries to flush
};

}  // namespace hadrel::app::runs
