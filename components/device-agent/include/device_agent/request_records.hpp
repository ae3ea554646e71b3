// The typed request records that the stdio methods decode from `params`
//: sixteen top-level records and three nested ones. Fields stand in
// positional order. Decoding accepts the keyed (object) and positional (array)
// forms, has no side effects and keeps no state; emptiness checks are the
// dispatcher's. Texts are kept exactly as received.
//
// Credentials (CredentialsHydrateRequest::account_token, ::gw_key and
// ProviderCredentialEntry::api_key) are never written into an error text: no
// value given to credentials.hydrate appears in its decoding errors. Callers
// must not log these records.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hadrel::device_agent {

class RpcParams;

// Text that can be absent (key not given), cleared (JSON null) or set.
class ThreeState {
 public:
  enum class State : std::uint8_t { kAbsent, kCleared, kSet };

  ThreeState() = default;
  static ThreeState absent() { return ThreeState{}; }
  static ThreeState cleared() { return ThreeState{State::kCleared, {}}; }
  static ThreeState set(std::string text) { return ThreeState{State::kSet, std::move(text)}; }

  State state() const noexcept { return state_; }
  bool is_absent() const noexcept { return state_ == State::kAbsent; }
  bool is_cleared() const noexcept { return state_ == State::kCleared; }
  bool is_set() const noexcept { return state_ == State::kSet; }
  // The text when set; nullptr otherwise.
  const std::string* text() const noexcept { return state_ == State::kSet ? &text_ : nullptr; }

  bool operator==(const ThreeState&) const = default;

 private:
  ThreeState(State state, std::string text) : state_(state), text_(std::move(text)) {}
  State state_ = State::kAbsent;
  std::string text_;
};

// --- nested records ---

struct ConversationModelRef {
  std::string provider_id;  // providerId, required
  std::string model_id;     // modelId, required
};

struct ProviderCredentialEntry {
  std::string provider_id;  // providerId, required
  std::string api_key;      // apiKey, required; a credential
};

struct SignFieldsHydrate {
  std::optional<std::string> user_id;           // userId: positive integer as number or text, kept as decimal text
  std::optional<std::string> sn_code;           // snCode
  std::optional<std::string> language;          // language
  std::optional<std::string> version;           // version
  std::optional<std::int64_t> custom;           // custom
  std::optional<std::int32_t> timezone_offset;  // timezoneOffset
  std::optional<std::string> biz_type;          // bizType
};

// --- top-level records ---

struct RunRequest {        // agent.run
  std::string goal;        // required
  nlohmann::json context;  // default null
};

struct RunGetRequest {  // run.get
  std::string run_id;   // runId, required
};

struct RunEventsRequest {                    // run.events
  std::optional<std::int64_t> after_cursor;  // afterCursor
  std::optional<std::string> session_id;     // sessionId
  std::optional<std::string> run_id;         // runId
  std::optional<std::int64_t> limit;         // limit
  std::optional<bool> include_intermediate;  // includeIntermediate
};

struct ControlRequest {               // agent.stop, agent.pause, agent.resume
  std::optional<std::string> run_id;  // runId
};

struct SessionListRequest {};  // session.list: no fields, but params must be an object or an empty array

struct SessionGetRequest {  // session.get
  std::string session_id;   // sessionId, required
};

struct SessionCreateRequest {  // session.create
  std::optional<std::string> title;
  std::optional<std::string> work_dir;          // workDir
  std::optional<std::string> interaction_mode;  // interactionMode
};

struct SessionUpdateRequest {        // session.update
  std::string session_id;            // sessionId, required
  std::optional<std::string> title;  // null also means no value: a title cannot be cleared
  std::optional<bool> pinned;
  std::optional<bool> archived;
  ThreeState group_color;            // groupColor
  ThreeState group_name;             // groupName
  ThreeState work_dir;               // workDir
  std::optional<bool> title_locked;  // titleLocked
};

struct SessionDeleteRequest {  // session.delete
  std::string session_id;      // sessionId, required
};

struct SessionMessagesRequest {  // session.messages
  std::string session_id;        // sessionId, required
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> before_created_at;  // beforeCreatedAt
  std::optional<std::string> before_id;           // beforeId
};

struct ApprovalResolveRequest {                 // approval.resolve
  std::string request_id;                       // requestId, required
  bool approved = false;                        // required
  bool always = false;                          // default false; null fails
  bool session = false;                         // default false; null fails
  std::optional<std::string> authorize_folder;  // authorizeFolder
};

struct QuestionAnswerRequest {  // question.answer
  std::string request_id;       // requestId, required
  std::string answer;           // required
};

struct CredentialsHydrateRequest {                         // credentials.hydrate
  std::optional<std::string> account_token;                // accountToken; a credential
  std::optional<std::string> gw_key;                       // gwKey; a credential
  std::vector<ProviderCredentialEntry> provider_api_keys;  // providerApiKeys; default []; null fails
  std::optional<SignFieldsHydrate> sign_fields;            // signFields; null also means no value
  std::optional<nlohmann::json> work_handoff_scope;        // workHandoffScope; null also means no value
};

struct CommandInvokeRequest {  // command.invoke
  std::string command;         // required
  nlohmann::json args;         // default null
};

struct ConversationSendRequest {                        // conversation.send
  std::string session_id;                               // sessionId, required
  std::string operation_id;                             // operationId, required
  std::string text;                                     // required (no emptiness check)
  std::vector<std::string> attachment_refs;             // attachmentRefs; default []; null fails
  std::optional<ConversationModelRef> requested_model;  // requestedModel; null also means no value
  bool knowledge_enabled = false;                       // knowledgeEnabled; null fails
  std::string retrieval = "auto";                       // default "auto"; null fails
  bool enable_thinking = false;                         // enableThinking; null fails
};

struct ConversationStopRequest {  // conversation.stop
  std::string operation_id;       // operationId, required
};

// The decoding error is a description of the first problem found
// ("missing field `goal`", "invalid type: string \"10\", expected i64", ...).
template <class T>
using RecordDecode = std::expected<T, std::string>;

RecordDecode<RunRequest> decode_run_request(const nlohmann::json& params);
RecordDecode<RunGetRequest> decode_run_get_request(const nlohmann::json& params);
RecordDecode<RunEventsRequest> decode_run_events_request(const nlohmann::json& params);
RecordDecode<ControlRequest> decode_control_request(const nlohmann::json& params);
RecordDecode<SessionListRequest> decode_session_list_request(const nlohmann::json& params);
RecordDecode<SessionGetRequest> decode_session_get_request(const nlohmann::json& params);
RecordDecode<SessionCreateRequest> decode_session_create_request(const nlohmann::json& params);
RecordDecode<SessionUpdateRequest> decode_session_update_request(const nlohmann::json& params);
RecordDecode<SessionDeleteRequest> decode_session_delete_request(const nlohmann::json& params);
RecordDecode<SessionMessagesRequest> decode_session_messages_request(const nlohmann::json& params);
RecordDecode<ApprovalResolveRequest> decode_approval_resolve_request(const nlohmann::json& params);
RecordDecode<QuestionAnswerRequest> decode_question_answer_request(const nlohmann::json& params);
RecordDecode<CredentialsHydrateRequest> decode_credentials_hydrate_request(const nlohmann::json& params);
RecordDecode<CommandInvokeRequest> decode_command_invoke_request(const nlohmann::json& params);
RecordDecode<ConversationSendRequest> decode_conversation_send_request(const nlohmann::json& params);
RecordDecode<ConversationStopRequest> decode_conversation_stop_request(const nlohmann::json& params);

// One of the sixteen top-level records from a request's params text, with the
// same result as the decoder of that record over the whole value. Only the
// members the record knows, or the leading elements it has fields for, are
// turned into values; the rest is only read past, so a params value of a
// million unknown members or elements costs no memory.
template <class R>
RecordDecode<R> decode_request_params(const RpcParams& params);

// The nested records on their own (used inside the records above).
RecordDecode<ConversationModelRef> decode_conversation_model_ref(const nlohmann::json& value);
RecordDecode<ProviderCredentialEntry> decode_provider_credential_entry(const nlohmann::json& value);
RecordDecode<SignFieldsHydrate> decode_sign_fields_hydrate(const nlohmann::json& value);

// userId of SignFieldsHydrate: no value for null, the decimal
// text (no sign, no leading zeros) of a positive integer given as a JSON integer
// or as text ("+0042" with white space around gives "42"); anything else fails
// with exactly "userId must be a positive integer".
RecordDecode<std::optional<std::string>> decode_user_id(const nlohmann::json& value);

}  // namespace hadrel::device_agent
