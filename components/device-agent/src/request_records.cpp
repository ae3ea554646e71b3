#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <device_agent/frame_json_reader.hpp>
#include <device_agent/request_records.hpp>
#include <device_agent/rpc_envelope.hpp>
#include <hadrel_util/text.hpp>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hadrel::device_agent {
namespace {
namespace request_records_impl {

using Json = nlohmann::json;
using Decoded = std::expected<void, std::string>;

constexpr std::string_view kUserIdMessage = "userId must be a positive integer";

// One row of a record's table: the JSON key, whether it is required, and the
// decoder that stores a present value (null included) into the record. What a
// null means follows from the member's type: optional → no value, ThreeState →
// cleared, JSON value → null, anything else → a type error.
enum class Need : std::uint8_t { kRequired, kOptional };

template <class R>
struct FieldRule {
  std::string_view key;
  Need need;
  Decoded (*decode)(R&, const Json&, bool secret);
};

template <class R>
struct RecordInfo;  // kName and fields(), one specialisation per record

// The specialisations are declared before any decoder can be instantiated; their
// tables are defined further down.
#define HADREL_DECLARE_RECORD_INFO(Record)              \
  template <>                                           \
  struct RecordInfo<Record> {                           \
    static constexpr std::string_view kName = #Record;  \
    static std::span<const FieldRule<Record>> fields(); \
  }
HADREL_DECLARE_RECORD_INFO(ConversationModelRef);
HADREL_DECLARE_RECORD_INFO(ProviderCredentialEntry);
HADREL_DECLARE_RECORD_INFO(SignFieldsHydrate);
HADREL_DECLARE_RECORD_INFO(RunRequest);
HADREL_DECLARE_RECORD_INFO(RunGetRequest);
HADREL_DECLARE_RECORD_INFO(RunEventsRequest);
HADREL_DECLARE_RECORD_INFO(ControlRequest);
HADREL_DECLARE_RECORD_INFO(SessionListRequest);
HADREL_DECLARE_RECORD_INFO(SessionGetRequest);
HADREL_DECLARE_RECORD_INFO(SessionCreateRequest);
HADREL_DECLARE_RECORD_INFO(SessionUpdateRequest);
HADREL_DECLARE_RECORD_INFO(SessionDeleteRequest);
HADREL_DECLARE_RECORD_INFO(SessionMessagesRequest);
HADREL_DECLARE_RECORD_INFO(ApprovalResolveRequest);
HADREL_DECLARE_RECORD_INFO(QuestionAnswerRequest);
HADREL_DECLARE_RECORD_INFO(CredentialsHydrateRequest);
HADREL_DECLARE_RECORD_INFO(CommandInvokeRequest);
HADREL_DECLARE_RECORD_INFO(ConversationSendRequest);
HADREL_DECLARE_RECORD_INFO(ConversationStopRequest);
#undef HADREL_DECLARE_RECORD_INFO

// Records whose every value is kept out of error texts (credentials.hydrate
// carries the account token, the gateway key and the provider API keys).
template <class R>
constexpr bool kSecretRecord =
    std::is_same_v<R, CredentialsHydrateRequest> || std::is_same_v<R, ProviderCredentialEntry>;

constexpr std::size_t kOwnLength = static_cast<std::size_t>(-1);

// `given` stands for the length of a positional form whose tail was left out
// of `params` (kOwnLength: the array's own length).
template <class R>
RecordDecode<R> decode_record(const Json& params, bool secret = false, std::size_t given = kOwnLength);

std::string type_error(const Json& value, std::string_view expected, bool secret) {
  return invalid_type_text(describe_json_unexpected(value, !secret), expected);
}

// ValueCodec<T>::decode(value, secret): a JSON value as a member of type T.
// The primary template serves the nested records.
template <class T>
struct ValueCodec {
  static RecordDecode<T> decode(const Json& value, bool secret) { return decode_record<T>(value, secret); }
};

template <>
struct ValueCodec<std::string> {
  static RecordDecode<std::string> decode(const Json& value, bool secret) {
    if (!value.is_string()) return std::unexpected(type_error(value, "a string", secret));
    return value.get<std::string>();
  }
};

template <>
struct ValueCodec<bool> {
  static RecordDecode<bool> decode(const Json& value, bool secret) {
    if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean", secret));
    return value.get<bool>();
  }
};

template <class Int>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
}

std::string out_of_range_text(std::string_view digits, std::string_view expected, bool secret) {
  if (secret) return fmt::format("invalid value: integer, expected {}", expected);
  return fmt::format("invalid value: integer `{}`, expected {}", digits, expected);
}

// A JSON number written as an integer, within the range of Int.
template <class Int>
RecordDecode<Int> decode_integer(const Json& value, bool secret) {
  constexpr auto kName = integer_name<Int>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::unexpected(out_of_range_text(fmt::format("{}", u), kName, secret));
    }
    return static_cast<Int>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (std::cmp_less(i, std::numeric_limits<Int>::min()) || std::cmp_greater(i, std::numeric_limits<Int>::max())) {
      return std::unexpected(out_of_range_text(fmt::format("{}", i), kName, secret));
    }
    return static_cast<Int>(i);
  }
  return std::unexpected(type_error(value, kName, secret));
}

template <>
struct ValueCodec<std::int64_t> {
  static RecordDecode<std::int64_t> decode(const Json& v, bool secret) {
    return decode_integer<std::int64_t>(v, secret);
  }
};
template <>
struct ValueCodec<std::int32_t> {
  static RecordDecode<std::int32_t> decode(const Json& v, bool secret) {
    return decode_integer<std::int32_t>(v, secret);
  }
};
template <>
struct ValueCodec<std::uint32_t> {
  static RecordDecode<std::uint32_t> decode(const Json& v, bool secret) {
    return decode_integer<std::uint32_t>(v, secret);
  }
};

template <>
struct ValueCodec<Json> {
  static RecordDecode<Json> decode(const Json& value, bool /*secret*/) { return value; }
};

template <class T>
struct ValueCodec<std::optional<T>> {
  static RecordDecode<std::optional<T>> decode(const Json& value, bool secret) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = ValueCodec<T>::decode(value, secret);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>{std::move(*inner)};
  }
};

template <>
struct ValueCodec<ThreeState> {
  static RecordDecode<ThreeState> decode(const Json& value, bool secret) {
    if (value.is_null()) return ThreeState::cleared();
    if (!value.is_string()) return std::unexpected(type_error(value, "a string", secret));
    return ThreeState::set(value.get<std::string>());
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static RecordDecode<std::vector<T>> decode(const Json& value, bool secret) {
    if (!value.is_array()) return std::unexpected(type_error(value, "a sequence", secret));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
      auto item = ValueCodec<T>::decode(element, secret);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }
};

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};

template <auto Member, bool Secret>
Decoded decode_member(typename MemberOf<decltype(Member)>::Record& record, const Json& value, bool secret) {
  using T = typename MemberOf<decltype(Member)>::Value;
  auto decoded = ValueCodec<T>::decode(value, Secret || secret);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  record.*Member = std::move(*decoded);
  return {};
}

// A table row for a member; the codec follows from the member's type.
template <auto Member, bool Secret = false>
constexpr FieldRule<typename MemberOf<decltype(Member)>::Record> field(std::string_view key, Need need) {
  return {key, need, &decode_member<Member, Secret>};
}
// A credential: its value never appears in an error text.
template <auto Member>
constexpr FieldRule<typename MemberOf<decltype(Member)>::Record> secret_field(std::string_view key, Need need) {
  return field<Member, true>(key, need);
}

// Parts 1.105 rules 1-9 for any record.
template <class R>
RecordDecode<R> decode_record(const Json& params, bool secret, std::size_t given_length) {
  using Info = RecordInfo<R>;
  secret = secret || kSecretRecord<R>;
  const std::span<const FieldRule<R>> rules = Info::fields();
  R record{};
  if (params.is_object()) {
    std::vector<bool> seen(rules.size(), false);
    for (auto it = params.begin(); it != params.end(); ++it) {
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].key != it.key()) continue;
        seen[i] = true;
        if (auto ok = rules[i].decode(record, it.value(), secret); !ok) return std::unexpected(std::move(ok.error()));
        break;
      }
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (!seen[i] && rules[i].need == Need::kRequired) {
        return std::unexpected(fmt::format("missing field `{}`", rules[i].key));
      }
    }
    return record;
  }
  if (params.is_array()) {
    const std::size_t given = given_length == kOwnLength ? params.size() : given_length;
    for (std::size_t i = 0; i < rules.size() && i < given; ++i) {
      if (auto ok = rules[i].decode(record, params[i], secret); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (std::size_t i = given; i < rules.size(); ++i) {
      if (rules[i].need == Need::kRequired) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} elements", given, Info::kName, rules.size()));
      }
    }
    if (given > rules.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", given));
    }
    return record;
  }
  return std::unexpected(
      invalid_type_text(describe_json_unexpected(params, !secret), fmt::format("struct {}", Info::kName)));
}

// userId: a positive integer within u64, given as a JSON integer or as text.
RecordDecode<std::optional<std::string>> user_id_from_json(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u >= 1) return std::optional<std::string>{fmt::format("{}", u)};
  } else if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 1) return std::optional<std::string>{fmt::format("{}", i)};
  } else if (value.is_string()) {
    std::string_view text = hadrel::util::trim_unicode(value.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const bool all_digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
      const auto first_nonzero = text.find_first_not_of('0');
      if (first_nonzero != std::string_view::npos) {
        const std::string_view digits = text.substr(first_nonzero);
        constexpr std::string_view kU64Max = "18446744073709551615";
        if (digits.size() < kU64Max.size() || (digits.size() == kU64Max.size() && digits <= kU64Max)) {
          return std::optional<std::string>{std::string(digits)};
        }
      }
    }
  }
  return std::unexpected(std::string(kUserIdMessage));
}

Decoded decode_sign_user_id(SignFieldsHydrate& record, const Json& value, bool /*secret*/) {
  auto decoded = user_id_from_json(value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  record.user_id = std::move(*decoded);
  return {};
}

constexpr Need kRequired = Need::kRequired;
constexpr Need kOptional = Need::kOptional;

// --- the tables; rows in positional order ---

constexpr FieldRule<ConversationModelRef> kConversationModelRefFields[] = {
    field<&ConversationModelRef::provider_id>("providerId", kRequired),
    field<&ConversationModelRef::model_id>("modelId", kRequired),
};

constexpr FieldRule<ProviderCredentialEntry> kProviderCredentialEntryFields[] = {
    field<&ProviderCredentialEntry::provider_id>("providerId", kRequired),
    secret_field<&ProviderCredentialEntry::api_key>("apiKey", kRequired),
};

constexpr FieldRule<SignFieldsHydrate> kSignFieldsHydrateFields[] = {
    {"userId", kOptional, &decode_sign_user_id},
    field<&SignFieldsHydrate::sn_code>("snCode", kOptional),
    field<&SignFieldsHydrate::language>("language", kOptional),
    field<&SignFieldsHydrate::version>("version", kOptional),
    field<&SignFieldsHydrate::custom>("custom", kOptional),
    field<&SignFieldsHydrate::timezone_offset>("timezoneOffset", kOptional),
    field<&SignFieldsHydrate::biz_type>("bizType", kOptional),
};

constexpr FieldRule<RunRequest> kRunRequestFields[] = {
    field<&RunRequest::goal>("goal", kRequired),
    field<&RunRequest::context>("context", kOptional),
};

constexpr FieldRule<RunGetRequest> kRunGetRequestFields[] = {
    field<&RunGetRequest::run_id>("runId", kRequired),
};

constexpr FieldRule<RunEventsRequest> kRunEventsRequestFields[] = {
    field<&RunEventsRequest::after_cursor>("afterCursor", kOptional),
    field<&RunEventsRequest::session_id>("sessionId", kOptional),
    field<&RunEventsRequest::run_id>("runId", kOptional),
    field<&RunEventsRequest::limit>("limit", kOptional),
    field<&RunEventsRequest::include_intermediate>("includeIntermediate", kOptional),
};

constexpr FieldRule<ControlRequest> kControlRequestFields[] = {
    field<&ControlRequest::run_id>("runId", kOptional),
};

constexpr FieldRule<SessionGetRequest> kSessionGetRequestFields[] = {
    field<&SessionGetRequest::session_id>("sessionId", kRequired),
};

constexpr FieldRule<SessionCreateRequest> kSessionCreateRequestFields[] = {
    field<&SessionCreateRequest::title>("title", kOptional),
    field<&SessionCreateRequest::work_dir>("workDir", kOptional),
    field<&SessionCreateRequest::interaction_mode>("interactionMode", kOptional),
};

constexpr FieldRule<SessionUpdateRequest> kSessionUpdateRequestFields[] = {
    field<&SessionUpdateRequest::session_id>("sessionId", kRequired),
    field<&SessionUpdateRequest::title>("title", kOptional),
    field<&SessionUpdateRequest::pinned>("pinned", kOptional),
    field<&SessionUpdateRequest::archived>("archived", kOptional),
    field<&SessionUpdateRequest::group_color>("groupColor", kOptional),
    field<&SessionUpdateRequest::group_name>("groupName", kOptional),
    field<&SessionUpdateRequest::work_dir>("workDir", kOptional),
    field<&SessionUpdateRequest::title_locked>("titleLocked", kOptional),
};

constexpr FieldRule<SessionDeleteRequest> kSessionDeleteRequestFields[] = {
    field<&SessionDeleteRequest::session_id>("sessionId", kRequired),
};

constexpr FieldRule<SessionMessagesRequest> kSessionMessagesRequestFields[] = {
    field<&SessionMessagesRequest::session_id>("sessionId", kRequired),
    field<&SessionMessagesRequest::limit>("limit", kOptional),
    field<&SessionMessagesRequest::before_created_at>("beforeCreatedAt", kOptional),
    field<&SessionMessagesRequest::before_id>("beforeId", kOptional),
};

constexpr FieldRule<ApprovalResolveRequest> kApprovalResolveRequestFields[] = {
    field<&ApprovalResolveRequest::request_id>("requestId", kRequired),
    field<&ApprovalResolveRequest::approved>("approved", kRequired),
    field<&ApprovalResolveRequest::always>("always", kOptional),
    field<&ApprovalResolveRequest::session>("session", kOptional),
    field<&ApprovalResolveRequest::authorize_folder>("authorizeFolder", kOptional),
};

constexpr FieldRule<QuestionAnswerRequest> kQuestionAnswerRequestFields[] = {
    field<&QuestionAnswerRequest::request_id>("requestId", kRequired),
    field<&QuestionAnswerRequest::answer>("answer", kRequired),
};

constexpr FieldRule<CredentialsHydrateRequest> kCredentialsHydrateRequestFields[] = {
    secret_field<&CredentialsHydrateRequest::account_token>("accountToken", kOptional),
    secret_field<&CredentialsHydrateRequest::gw_key>("gwKey", kOptional),
    field<&CredentialsHydrateRequest::provider_api_keys>("providerApiKeys", kOptional),
    field<&CredentialsHydrateRequest::sign_fields>("signFields", kOptional),
    field<&CredentialsHydrateRequest::work_handoff_scope>("workHandoffScope", kOptional),
};

constexpr FieldRule<CommandInvokeRequest> kCommandInvokeRequestFields[] = {
    field<&CommandInvokeRequest::command>("command", kRequired),
    field<&CommandInvokeRequest::args>("args", kOptional),
};

constexpr FieldRule<ConversationSendRequest> kConversationSendRequestFields[] = {
    field<&ConversationSendRequest::session_id>("sessionId", kRequired),
    field<&ConversationSendRequest::operation_id>("operationId", kRequired),
    field<&ConversationSendRequest::text>("text", kRequired),
    field<&ConversationSendRequest::attachment_refs>("attachmentRefs", kOptional),
    field<&ConversationSendRequest::requested_model>("requestedModel", kOptional),
    field<&ConversationSendRequest::knowledge_enabled>("knowledgeEnabled", kOptional),
    field<&ConversationSendRequest::retrieval>("retrieval", kOptional),
    field<&ConversationSendRequest::enable_thinking>("enableThinking", kOptional),
};

constexpr FieldRule<ConversationStopRequest> kConversationStopRequestFields[] = {
    field<&ConversationStopRequest::operation_id>("operationId", kRequired),
};

#define HADREL_DEFINE_RECORD_FIELDS(Record, Fields) \
  std::span<const FieldRule<Record>> RecordInfo<Record>::fields() { return Fields; }
HADREL_DEFINE_RECORD_FIELDS(ConversationModelRef, kConversationModelRefFields)
HADREL_DEFINE_RECORD_FIELDS(ProviderCredentialEntry, kProviderCredentialEntryFields)
HADREL_DEFINE_RECORD_FIELDS(SignFieldsHydrate, kSignFieldsHydrateFields)
HADREL_DEFINE_RECORD_FIELDS(RunRequest, kRunRequestFields)
HADREL_DEFINE_RECORD_FIELDS(RunGetRequest, kRunGetRequestFields)
HADREL_DEFINE_RECORD_FIELDS(RunEventsRequest, kRunEventsRequestFields)
HADREL_DEFINE_RECORD_FIELDS(ControlRequest, kControlRequestFields)
HADREL_DEFINE_RECORD_FIELDS(SessionGetRequest, kSessionGetRequestFields)
HADREL_DEFINE_RECORD_FIELDS(SessionCreateRequest, kSessionCreateRequestFields)
HADREL_DEFINE_RECORD_FIELDS(SessionUpdateRequest, kSessionUpdateRequestFields)
HADREL_DEFINE_RECORD_FIELDS(SessionDeleteRequest, kSessionDeleteRequestFields)
HADREL_DEFINE_RECORD_FIELDS(SessionMessagesRequest, kSessionMessagesRequestFields)
HADREL_DEFINE_RECORD_FIELDS(ApprovalResolveRequest, kApprovalResolveRequestFields)
HADREL_DEFINE_RECORD_FIELDS(QuestionAnswerRequest, kQuestionAnswerRequestFields)
HADREL_DEFINE_RECORD_FIELDS(CredentialsHydrateRequest, kCredentialsHydrateRequestFields)
HADREL_DEFINE_RECORD_FIELDS(CommandInvokeRequest, kCommandInvokeRequestFields)
HADREL_DEFINE_RECORD_FIELDS(ConversationSendRequest, kConversationSendRequestFields)
HADREL_DEFINE_RECORD_FIELDS(ConversationStopRequest, kConversationStopRequestFields)
#undef HADREL_DEFINE_RECORD_FIELDS

// No fields: any object is accepted, and only an empty array.
std::span<const FieldRule<SessionListRequest>> RecordInfo<SessionListRequest>::fields() { return {}; }

// Builds from the params text only what decode_record reads: the members the
// record knows (the last of duplicates, as a parsed object keeps it) or the
// leading elements it has fields for, counting the rest. The result is the one
// decode_record gives for the whole value.
template <class R>
RecordDecode<R> decode_record_text(const RpcParams& params) {
  if (params.is_absent()) return decode_record<R>(Json(nullptr));
  const std::span<const FieldRule<R>> rules = RecordInfo<R>::fields();
  FrameJsonReader reader(params.text());
  const auto p = reader.peek_after_whitespace();
  auto built = [&]() -> RecordDecode<R> {
    if (p == '{') {
      (void)reader.enter_container();
      reader.eat();
      Json known = Json::object();
      bool first = true;
      for (;;) {
        auto key = reader.next_key(first);
        if (!key) return std::unexpected(key.error().to_string());
        if (!*key) break;
        if (auto ok = reader.object_colon(); !ok) return std::unexpected(ok.error().to_string());
        const bool wanted = std::any_of(rules.begin(), rules.end(), [&](const FieldRule<R>& r) { return r.key == **key; });
        if (!wanted) {
          if (auto ok = reader.check_value(); !ok) return std::unexpected(ok.error().to_string());
          continue;
        }
        auto value = reader.read_value();
        if (!value) return std::unexpected(value.error().to_string());
        known[std::string(**key)] = std::move(*value);
      }
      return decode_record<R>(known);
    }
    if (p == '[') {
      (void)reader.enter_container();
      reader.eat();
      Json leading = Json::array();
      std::size_t given = 0;
      bool first = true;
      for (;;) {
        auto more = reader.next_element(first);
        if (!more) return std::unexpected(more.error().to_string());
        if (!*more) break;
        if (given++ < rules.size()) {
          auto value = reader.read_value();
          if (!value) return std::unexpected(value.error().to_string());
          leading.push_back(std::move(*value));
        } else if (auto ok = reader.check_value(); !ok) {
          return std::unexpected(ok.error().to_string());
        }
      }
      return decode_record<R>(leading, false, given);
    }
    auto value = reader.read_value();
    if (!value) return std::unexpected(value.error().to_string());
    return decode_record<R>(*value);
  };
  return built();
}

}  // namespace request_records_impl
}  // namespace

namespace records_detail = request_records_impl;

template <class R>
RecordDecode<R> decode_request_params(const RpcParams& params) {
  return records_detail::decode_record_text<R>(params);
}
#define HADREL_DECODE_REQUEST_PARAMS(Record) \
  template RecordDecode<Record> decode_request_params<Record>(const RpcParams&);
HADREL_DECODE_REQUEST_PARAMS(RunRequest)
HADREL_DECODE_REQUEST_PARAMS(RunGetRequest)
HADREL_DECODE_REQUEST_PARAMS(RunEventsRequest)
HADREL_DECODE_REQUEST_PARAMS(ControlRequest)
HADREL_DECODE_REQUEST_PARAMS(SessionListRequest)
HADREL_DECODE_REQUEST_PARAMS(SessionGetRequest)
HADREL_DECODE_REQUEST_PARAMS(SessionCreateRequest)
HADREL_DECODE_REQUEST_PARAMS(SessionUpdateRequest)
HADREL_DECODE_REQUEST_PARAMS(SessionDeleteRequest)
HADREL_DECODE_REQUEST_PARAMS(SessionMessagesRequest)
HADREL_DECODE_REQUEST_PARAMS(ApprovalResolveRequest)
HADREL_DECODE_REQUEST_PARAMS(QuestionAnswerRequest)
HADREL_DECODE_REQUEST_PARAMS(CredentialsHydrateRequest)
HADREL_DECODE_REQUEST_PARAMS(CommandInvokeRequest)
HADREL_DECODE_REQUEST_PARAMS(ConversationSendRequest)
HADREL_DECODE_REQUEST_PARAMS(ConversationStopRequest)
#undef HADREL_DECODE_REQUEST_PARAMS

RecordDecode<RunRequest> decode_run_request(const nlohmann::json& p) {
  return records_detail::decode_record<RunRequest>(p);
}
RecordDecode<RunGetRequest> decode_run_get_request(const nlohmann::json& p) {
  return records_detail::decode_record<RunGetRequest>(p);
}
RecordDecode<RunEventsRequest> decode_run_events_request(const nlohmann::json& p) {
  return records_detail::decode_record<RunEventsRequest>(p);
}
RecordDecode<ControlRequest> decode_control_request(const nlohmann::json& p) {
  return records_detail::decode_record<ControlRequest>(p);
}
RecordDecode<SessionListRequest> decode_session_list_request(const nlohmann::json& p) {
  return records_detail::decode_record<SessionListRequest>(p);
}
RecordDecode<SessionGetRequest> decode_session_get_request(const nlohmann::json& p) {
  return records_detail::decode_record<SessionGetRequest>(p);
}
RecordDecode<SessionCreateRequest> decode_session_create_request(const nlohmann::json& p) {
  return records_detail::decode_record<SessionCreateRequest>(p);
}
RecordDecode<SessionUpdateRequest> decode_session_update_request(const nlohmann::json& p) {
  return records_detail::decode_record<SessionUpdateRequest>(p);
}
RecordDecode<SessionDeleteRequest> decode_session_delete_request(const nlohmann::json& p) {
  return records_detail::decode_record<SessionDeleteRequest>(p);
}
RecordDecode<SessionMessagesRequest> decode_session_messages_request(const nlohmann::json& p) {
  return records_detail::decode_record<SessionMessagesRequest>(p);
}
RecordDecode<ApprovalResolveRequest> decode_approval_resolve_request(const nlohmann::json& p) {
  return records_detail::decode_record<ApprovalResolveRequest>(p);
}
RecordDecode<QuestionAnswerRequest> decode_question_answer_request(const nlohmann::json& p) {
  return records_detail::decode_record<QuestionAnswerRequest>(p);
}
RecordDecode<CredentialsHydrateRequest> decode_credentials_hydrate_request(const nlohmann::json& p) {
  return records_detail::decode_record<CredentialsHydrateRequest>(p);
}
RecordDecode<CommandInvokeRequest> decode_command_invoke_request(const nlohmann::json& p) {
  return records_detail::decode_record<CommandInvokeRequest>(p);
}
RecordDecode<ConversationSendRequest> decode_conversation_send_request(const nlohmann::json& p) {
  return records_detail::decode_record<ConversationSendRequest>(p);
}
RecordDecode<ConversationStopRequest> decode_conversation_stop_request(const nlohmann::json& p) {
  return records_detail::decode_record<ConversationStopRequest>(p);
}
RecordDecode<ConversationModelRef> decode_conversation_model_ref(const nlohmann::json& v) {
  return records_detail::decode_record<ConversationModelRef>(v);
}
RecordDecode<ProviderCredentialEntry> decode_provider_credential_entry(const nlohmann::json& v) {
  return records_detail::decode_record<ProviderCredentialEntry>(v);
}
RecordDecode<SignFieldsHydrate> decode_sign_fields_hydrate(const nlohmann::json& v) {
  return records_detail::decode_record<SignFieldsHydrate>(v);
}
RecordDecode<std::optional<std::string>> decode_user_id(const nlohmann::json& v) {
  return records_detail::user_id_from_json(v);
}

}  // namespace hadrel::device_agent
