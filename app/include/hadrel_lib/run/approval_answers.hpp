// The shell's answers to a waiting run: approval.resolve and question.answer.
// Both block on the database (through the bridge) and are safe for concurrent use.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include <device_agent/request_records.hpp>
#include <device_agent/rpc_envelope.hpp>

namespace hadrel::core {
class CoreState;
}
namespace hadrel::agent_runtime {
struct ApprovalRequest;
struct ApprovalDecision;
}  // namespace hadrel::agent_runtime

namespace hadrel::app {

// Takes the pending approval, stores an "always" or "session" answer as a
// permission rule in the main store and delivers the decision. True when the
// decision reached the waiting run; failures are -32603 with their text.
std::expected<bool, device_agent::RpcError> resolve_approval_request(const device_agent::ApprovalResolveRequest& request,
                                                                     const std::shared_ptr<core::CoreState>& core);

// Answers a pending question (its durable record first). True when one was answered.
std::expected<bool, device_agent::RpcError> answer_question_request(std::string_view request_id,
                                                                    std::string_view answer);

// A reply typed into the run input queue answered the approval: an answer
// that asked to be remembered ("always" or for this session) is stored as a
// permission rule. Nothing to do for a one-off answer; a store failure is
// logged, the decision itself already reached the run.
void remember_approval_decision(const core::CoreState& core, const agent_runtime::ApprovalRequest& request,
                                const agent_runtime::ApprovalDecision& decision);

}  // namespace hadrel::app
