// Approvals: a tool call that needs the user's permission waits on a pending
// approval in the process-wide registry until the desktop shell or an IM
// reply answers it, exactly once. Here: the request and decision records, the
// registry and its session order, the shell's resolution with its remember
// scope, the IM card text, the reply parser, the routing of an IM reply
// between approvals and questions, the path grants of an approved request,
// and the read-only interaction state of a session.
//
// Safe for concurrent use. The pending-approval registry and the session
// approval index each have their own lock, held only for the map operation,
// never across database work or a send.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/reply_cell.hpp>
#include <hadrel_agent_runtime/runtime_error.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_runtime {

// One pending permission request.
struct ApprovalRequest {
  std::string request_id{};
  std::string session_id{};
  std::string run_id{};
  std::string tool{};
  std::string description{};
  std::string permission_scope{};
  std::optional<std::string> kind{};      // "delete" restricts persistence
  std::optional<std::string> metadata{};  // JSON text naming paths and the target kind
  std::optional<std::uint8_t> risk_tier{};
  bool approval_persistable = false;

  bool operator==(const ApprovalRequest&) const = default;
};

// What the waiting call receives. Allowing once is `allowed` alone.
struct ApprovalDecision {
  bool allowed = false;
  bool remember_always = false;  // across sessions
  bool session_wide = false;     // for the rest of this session
  bool timed_out = false;        // set by the waiting side when its wait expired
  bool withdrawn = false;        // the approval was withdrawn

  bool operator==(const ApprovalDecision&) const = default;
};

// The decision words of a reply.
enum class ApprovalReplyWord { once, session, always, deny };

// How far an allowing answer reaches.
enum class RememberScope { none, session, always };

// What the waiting call keeps: it waits on `receiver` for the decision.
// `generation` tells this registration apart from a later one with the same id.
struct PendingApprovalHandle {
  std::string request_id;
  ReplyReceiver<ApprovalDecision> receiver;
  std::uint64_t generation = 0;
};

// Registers the request and makes it the session's latest approval. An
// earlier entry with the same id is dropped: its waiter's channel closes,
// which that waiter reads as a denial. `cancel` is the waiting call's token:
// a cancelled approval is no longer open.
PendingApprovalHandle register_pending_approval(ApprovalRequest request, util::CancellationToken cancel);
// Drops the entry and its session index entry (the waiting side gave up).
void remove_pending_approval(std::string_view request_id);
// The same, only while the entry is still the registration of `generation`
// (a newer request with the same id stays).
void remove_pending_approval_if(std::string_view request_id, std::uint64_t generation);
// True while the session's latest approval is open (not cancelled, its waiter there).
bool session_latest_approval_open(std::string_view session_id);

// approval.resolve: takes the request out of the registry and delivers the
// decision. Not found: false. Withdrawn (cancelled, waiter gone): `withdrawn` is
// sent and false. Otherwise `remember` stores the rule of the remember scope
// (called also for RememberScope::none, so a storage step of its own can
// run); its failure sends a plain refusal and is returned. True when the
// decision reached the waiting call.
using ApprovalRuleStore =
    std::function<std::expected<void, RuntimeError>(const ApprovalRequest&, RememberScope scope, bool approved)>;
struct ShellApprovalAnswer {
  bool approved = false;
  bool always = false;
  bool session = false;
};
std::expected<bool, RuntimeError> resolve_pending_approval(std::string_view request_id, ShellApprovalAnswer answer,
                                                           const ApprovalRuleStore& remember);
// The remember scope of the shell's answer: none for a request that is not
// persistable; "always" falls back to session for kind "delete" or a risk
// tier above 2.
RememberScope approval_remember_scope(const ApprovalRequest& request, bool always, bool session);

// The projection of one open approval of the session, or none.
std::optional<nlohmann::json> permission_request_projection(const ApprovalRequest& request, bool open,
                                                            std::string_view session_id);
// {"permissionRequests": [...], "questionRequestIds": [...], "questionRequests": [...]}
nlohmann::json get_session_interaction_state(std::string_view session_id);

// The fixed Chinese card an IM chat shows for an approval.
std::string format_im_approval_card(const ApprovalRequest& request);
// The decision a free-text reply names, if any.
std::optional<ApprovalReplyWord> parse_approval_reply(std::string_view raw);
// The decision a reply word gives for this request.
ApprovalDecision approval_decision_from_reply(const ApprovalRequest& request, ApprovalReplyWord word);

// Result of resolve_approval_from_reply: delivered, or still pending (the
// reply was short but no decision; the caller re-sends the card).
struct ResolvedApproval {
  ApprovalRequest request;
  ApprovalDecision decision;
};
struct ApprovalStillPending {
  ApprovalRequest request;
};
using ReplyResolution = std::variant<std::monostate, ResolvedApproval, ApprovalStillPending>;
// Building block of route_im_reply; the sender is checked there.
ReplyResolution resolve_approval_from_reply(std::string_view session_id, std::string_view raw);

// Who sent an inbound IM text, as the channel layer reports it.
struct ImReplySender {
  std::string account_id;
  std::string chat_id;
  std::string sender_id;
};
// The channel layer's word on whether a sender is the account owner bound to
// the chat that the session belongs to. Registered once by the channel subsystem.
class ChannelOwnerVerifier {
 public:
  virtual ~ChannelOwnerVerifier() = default;
  virtual bool vouches_for_owner(std::string_view session_id, const ImReplySender& sender) = 0;
};
void set_channel_owner_verifier(std::shared_ptr<ChannelOwnerVerifier> verifier);

struct ReplyQuestionAnswered {};
struct ReplyNoPendingApproval {};
struct ReplyNotAReply {};
using ChannelReplyOutcome =
    std::variant<ResolvedApproval, ApprovalStillPending, ReplyNoPendingApproval, ReplyQuestionAnswered, ReplyNotAReply>;
// Routes one inbound IM text: approvals first, then the latest question.
// Only a sender the channel layer vouches for as the chat's owner can answer;
// anyone else's text is NotAReply. Without a registered verifier the IM path
// is not available ("NOT_AVAILABLE_IN_BUILD").
std::expected<ChannelReplyOutcome, RuntimeError> route_im_reply(std::string_view session_id,
                                                                const ImReplySender& sender, std::string_view raw);

// Path grants on approval: the target kind and candidate paths of a request's
// metadata, and the grant to the run's sandbox (registered by the sandbox;
// without one nothing can be granted).
enum class RequestTargetKind { directory, file, undetermined };
RequestTargetKind request_target_kind(const std::optional<std::string>& metadata);
std::vector<std::string> collect_request_paths(const std::optional<std::string>& metadata);
using PathGrantFn =
    std::function<std::expected<std::string, std::string>(std::string_view run_id, std::string_view path, bool is_dir)>;
void set_path_grant(PathGrantFn grant);
void grant_approved_paths(const ApprovalRequest& request, bool approved);

}  // namespace hadrel::agent_runtime
