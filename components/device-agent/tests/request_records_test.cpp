#include <gtest/gtest.h>

#include <device_agent/request_records.hpp>
#include <device_agent/rpc_envelope.hpp>

namespace hadrel::device_agent {
namespace {

using nlohmann::json;

// Parses test text with nlohmann's own parser (the records never see frame text).
json records_json(std::string_view text) { return json::parse(text); }

template <class T>
T records_accept(const RecordDecode<T>& decoded, std::string_view what) {
  EXPECT_TRUE(decoded.has_value()) << what << " -> " << (decoded ? "" : decoded.error());
  return decoded ? *decoded : T{};
}

template <class T>
std::string records_refuse(const RecordDecode<T>& decoded, std::string_view what) {
  EXPECT_FALSE(decoded.has_value()) << what;
  return decoded ? std::string() : decoded.error();
}

TEST(RequestRecords, ParamsMustBeAnObjectOrAnArray) {
  EXPECT_EQ(records_refuse(decode_session_list_request(json(nullptr)), "null"),
            "invalid type: null, expected struct SessionListRequest");
  records_accept(decode_session_list_request(json::object()), "{}");
  records_accept(decode_session_list_request(json::array()), "[]");
  records_accept(decode_session_list_request(records_json(R"({"anything":1,"hostToken":"t"})")), "keys ignored");
  EXPECT_EQ(records_refuse(decode_session_list_request(records_json("[1]")), "[1]"),
            "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(records_refuse(decode_run_get_request(json("r1")), "text"),
            R"(invalid type: string "r1", expected struct RunGetRequest)");
  EXPECT_EQ(records_refuse(decode_control_request(json(3)), "number"),
            "invalid type: integer `3`, expected struct ControlRequest");
}

TEST(RequestRecords, RunRequestKeyedAndPositional) {
  auto positional = records_accept(decode_run_request(records_json(R"(["  do it  "])")), "one element");
  EXPECT_EQ(positional.goal, "  do it  ");  // kept untrimmed
  EXPECT_TRUE(positional.context.is_null());

  auto keyed = records_accept(
      decode_run_request(records_json(R"({"goal":"g","context":{"sessionId":"s"},"unknown":[1],"hostToken":"x"})")),
      "keyed");
  EXPECT_EQ(keyed.goal, "g");
  EXPECT_EQ(keyed.context, records_json(R"({"sessionId":"s"})"));

  EXPECT_EQ(records_accept(decode_run_request(records_json(R"({"goal":"   "})")), "blank").goal,
            "   ");  // emptiness is the dispatcher's
  EXPECT_EQ(records_refuse(decode_run_request(json::object()), "{}"), "missing field `goal`");
  EXPECT_EQ(records_refuse(decode_run_request(records_json(R"({"GOAL":"g"})")), "case"), "missing field `goal`");
  EXPECT_EQ(records_refuse(decode_run_request(records_json(R"({"goal":null})")), "null goal"),
            "invalid type: null, expected a string");
  EXPECT_EQ(records_refuse(decode_run_request(json::array()), "[]"),
            "invalid length 0, expected struct RunRequest with 2 elements");
  EXPECT_EQ(records_refuse(decode_run_request(records_json(R"(["g",null,3])")), "three"),
            "invalid length 3, expected fewer elements in array");
}

TEST(RequestRecords, IntegerFieldsTakeOnlyIntegersInRange) {
  auto empty = records_accept(decode_run_events_request(json::object()), "{}");
  EXPECT_FALSE(empty.after_cursor || empty.session_id || empty.run_id || empty.limit || empty.include_intermediate);

  auto full = records_accept(decode_run_events_request(records_json(R"([5,"s","r",-20,true])")), "positional");
  EXPECT_EQ(full.after_cursor, 5);
  EXPECT_EQ(full.session_id, "s");
  EXPECT_EQ(full.run_id, "r");
  EXPECT_EQ(full.limit, -20);
  EXPECT_EQ(full.include_intermediate, true);

  const std::pair<std::string, std::string> refused[] = {
      {R"({"limit":"10"})", R"(invalid type: string "10", expected i64)"},
      {R"({"limit":10.0})", "invalid type: floating point `10.0`, expected i64"},
      {R"({"afterCursor":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"includeIntermediate":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [params, message] : refused)
    EXPECT_EQ(records_refuse(decode_run_events_request(records_json(params)), params), message);

  EXPECT_EQ(
      records_accept(decode_session_messages_request(records_json(R"({"sessionId":"s","limit":4294967295})")), "max")
          .limit,
      4294967295u);
  EXPECT_EQ(records_refuse(decode_session_messages_request(records_json(R"({"sessionId":"s","limit":-1})")), "-1"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(
      records_refuse(decode_session_messages_request(records_json(R"({"sessionId":"s","limit":4294967296})")), "2^32"),
      "invalid value: integer `4294967296`, expected u32");
  auto page =
      records_accept(decode_session_messages_request(records_json(R"(["s",3,1700000000000,"m9"])")), "positional");
  EXPECT_EQ(page.before_created_at, 1700000000000);
  EXPECT_EQ(page.before_id, "m9");
  // Integers built in code (number_integer rather than number_unsigned) decode the same way.
  EXPECT_EQ(records_accept(decode_session_messages_request(json{{"sessionId", "s"}, {"limit", 7}}), "built").limit, 7u);
}

TEST(RequestRecords, SessionUpdateTellsAbsentFromCleared) {
  auto cleared = records_accept(
      decode_session_update_request(records_json(R"({"sessionId":"s","groupName":null,"title":null})")), "cleared");
  EXPECT_TRUE(cleared.group_name.is_cleared());
  EXPECT_TRUE(cleared.group_color.is_absent());
  EXPECT_TRUE(cleared.work_dir.is_absent());
  EXPECT_FALSE(cleared.title.has_value());

  auto set = records_accept(decode_session_update_request(records_json(R"(["s","T",true,false,"red",null,"/w",true])")),
                            "positional");
  EXPECT_EQ(set.title, "T");
  EXPECT_EQ(set.pinned, true);
  EXPECT_EQ(set.archived, false);
  EXPECT_EQ(set.group_color, ThreeState::set("red"));
  ASSERT_NE(set.group_color.text(), nullptr);
  EXPECT_EQ(*set.group_color.text(), "red");
  EXPECT_TRUE(set.group_name.is_cleared());
  EXPECT_EQ(set.work_dir, ThreeState::set("/w"));
  EXPECT_EQ(set.title_locked, true);

  auto short_array = records_accept(decode_session_update_request(records_json(R"(["s",null,null,null,""])")), "short");
  EXPECT_EQ(short_array.group_color, ThreeState::set(""));
  EXPECT_TRUE(short_array.work_dir.is_absent());

  EXPECT_EQ(records_refuse(decode_session_update_request(records_json(R"({"sessionId":"s","workDir":5})")), "5"),
            "invalid type: integer `5`, expected a string");
}

TEST(RequestRecords, ApprovalDefaultsAndNullThatFails) {
  auto plain =
      records_accept(decode_approval_resolve_request(records_json(R"({"requestId":"q","approved":true})")), "plain");
  EXPECT_TRUE(plain.approved);
  EXPECT_FALSE(plain.always);
  EXPECT_FALSE(plain.session);
  EXPECT_FALSE(plain.authorize_folder.has_value());

  auto full =
      records_accept(decode_approval_resolve_request(records_json(R"(["q",false,true,true,"/tmp/x"])")), "positional");
  EXPECT_TRUE(full.always && full.session);
  EXPECT_EQ(full.authorize_folder, "/tmp/x");

  EXPECT_EQ(records_refuse(decode_approval_resolve_request(records_json(R"({"requestId":"q"})")), "no approved"),
            "missing field `approved`");
  EXPECT_EQ(
      records_refuse(decode_approval_resolve_request(records_json(R"({"requestId":"q","approved":"true"})")), "text"),
      R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(
      records_refuse(
          decode_approval_resolve_request(records_json(R"({"requestId":"q","approved":true,"always":null})")), "null"),
      "invalid type: null, expected a boolean");
  EXPECT_EQ(records_refuse(decode_approval_resolve_request(records_json(R"(["q"])")), "short"),
            "invalid length 1, expected struct ApprovalResolveRequest with 5 elements");
}

TEST(RequestRecords, QuestionCommandAndControlRecords) {
  auto answer =
      records_accept(decode_question_answer_request(records_json(R"({"requestId":"q","answer":" "})")), "blank answer");
  EXPECT_EQ(answer.answer, " ");
  EXPECT_EQ(records_refuse(decode_question_answer_request(records_json(R"({"answer":"a"})")), "no id"),
            "missing field `requestId`");

  auto command = records_accept(
      decode_command_invoke_request(records_json(R"({"command":"work_handoff_scope_contract"})")), "no args");
  EXPECT_TRUE(command.args.is_null());
  EXPECT_EQ(records_accept(decode_command_invoke_request(records_json(R"(["c",{"a":[1]}])")), "args").args,
            records_json(R"({"a":[1]})"));

  EXPECT_FALSE(records_accept(decode_control_request(json::object()), "{}").run_id.has_value());
  EXPECT_EQ(records_accept(decode_control_request(records_json(R"({"runId":"r","hostToken":"t"})")), "token").run_id,
            "r");
  EXPECT_EQ(records_accept(decode_run_get_request(records_json(R"({"runId":"","hostToken":5})")), "empty").run_id, "");

  auto created = records_accept(
      decode_session_create_request(records_json(R"({"title":null,"interactionMode":"conversation"})")), "create");
  EXPECT_FALSE(created.title.has_value());
  EXPECT_EQ(created.interaction_mode, "conversation");
  EXPECT_EQ(records_accept(decode_session_get_request(records_json(R"(["s1"])")), "get").session_id, "s1");
  EXPECT_EQ(records_accept(decode_session_delete_request(records_json(R"({"sessionId":"s2"})")), "delete").session_id,
            "s2");
  EXPECT_EQ(records_accept(decode_conversation_stop_request(records_json(R"(["op"])")), "stop").operation_id, "op");
}

TEST(RequestRecords, ConversationSendDefaultsAndNestedModel) {
  auto plain = records_accept(
      decode_conversation_send_request(records_json(R"({"sessionId":"s","operationId":"o","text":""})")), "plain");
  EXPECT_EQ(plain.text, "");
  EXPECT_EQ(plain.retrieval, "auto");
  EXPECT_TRUE(plain.attachment_refs.empty());
  EXPECT_FALSE(plain.requested_model.has_value());
  EXPECT_FALSE(plain.knowledge_enabled);
  EXPECT_FALSE(plain.enable_thinking);

  auto full = records_accept(
      decode_conversation_send_request(records_json(R"(["s","o","hi",["a1","a2"],["p","m"],true,"off",true])")),
      "positional");
  EXPECT_EQ(full.attachment_refs, (std::vector<std::string>{"a1", "a2"}));
  ASSERT_TRUE(full.requested_model.has_value());
  EXPECT_EQ(full.requested_model->provider_id, "p");
  EXPECT_EQ(full.requested_model->model_id, "m");
  EXPECT_EQ(full.retrieval, "off");
  EXPECT_TRUE(full.knowledge_enabled && full.enable_thinking);

  const std::string base = R"("sessionId":"s","operationId":"o","text":"t")";
  const std::pair<std::string, std::string> refused[] = {
      {R"("retrieval":null)", "invalid type: null, expected a string"},
      {R"("attachmentRefs":null)", "invalid type: null, expected a sequence"},
      {R"("attachmentRefs":["a",1])", "invalid type: integer `1`, expected a string"},
      {R"("requestedModel":{"providerId":"p"})", "missing field `modelId`"},
      {R"("requestedModel":"p/m")", R"(invalid type: string "p/m", expected struct ConversationModelRef)"},
      {R"("knowledgeEnabled":null)", "invalid type: null, expected a boolean"},
  };
  for (const auto& [member, message] : refused) {
    EXPECT_EQ(records_refuse(decode_conversation_send_request(records_json("{" + base + "," + member + "}")), member),
              message);
  }
  EXPECT_FALSE(records_accept(decode_conversation_send_request(records_json("{" + base + R"(,"requestedModel":null})")),
                              "null model")
                   .requested_model.has_value());
  EXPECT_EQ(records_refuse(decode_conversation_send_request(records_json(R"({"sessionId":"s","operationId":"o"})")),
                           "no text"),
            "missing field `text`");
}

TEST(RequestRecords, CredentialsHydrateDefaultsAndSecrets) {
  auto empty = records_accept(decode_credentials_hydrate_request(json::object()), "{}");
  EXPECT_FALSE(empty.account_token || empty.gw_key || empty.sign_fields || empty.work_handoff_scope);
  EXPECT_TRUE(empty.provider_api_keys.empty());

  auto full = records_accept(decode_credentials_hydrate_request(records_json(R"({
      "accountToken":"tok","gwKey":"gw","providerApiKeys":[{"providerId":"openai","apiKey":"sk-1"},["anthropic","sk-2"]],
      "signFields":{"userId":" +0042 ","snCode":"sn","custom":-1,"timezoneOffset":-480,"bizType":"b"},
      "workHandoffScope":{"scope":"x"}})")),
                             "full");
  EXPECT_EQ(full.account_token, "tok");
  EXPECT_EQ(full.gw_key, "gw");
  ASSERT_EQ(full.provider_api_keys.size(), 2u);
  EXPECT_EQ(full.provider_api_keys[1].provider_id, "anthropic");
  EXPECT_EQ(full.provider_api_keys[1].api_key, "sk-2");
  ASSERT_TRUE(full.sign_fields.has_value());
  EXPECT_EQ(full.sign_fields->user_id, "42");
  EXPECT_EQ(full.sign_fields->custom, -1);
  EXPECT_EQ(full.sign_fields->timezone_offset, -480);
  EXPECT_EQ(full.work_handoff_scope, records_json(R"({"scope":"x"})"));

  auto nulls = records_accept(
      decode_credentials_hydrate_request(records_json(R"({"signFields":null,"workHandoffScope":null})")), "nulls");
  EXPECT_FALSE(nulls.sign_fields || nulls.work_handoff_scope);

  EXPECT_EQ(
      records_refuse(decode_credentials_hydrate_request(records_json(R"({"providerApiKeys":null})")), "null list"),
      "invalid type: null, expected a sequence");
  EXPECT_EQ(records_refuse(decode_credentials_hydrate_request(
                               records_json(R"({"providerApiKeys":[{"providerId":"p","api_key":"sk-9"}]})")),
                           "api_key"),
            "missing field `apiKey`");
  EXPECT_EQ(records_refuse(decode_sign_fields_hydrate(records_json(R"({"timezoneOffset":2147483648})")), "i32"),
            "invalid value: integer `2147483648`, expected i32");

  // Nothing given to credentials.hydrate reaches an error text: a credential
  // of the wrong type, or a key passed where a list or an entry belongs.
  const std::pair<std::string, std::string> secrets[] = {
      {R"({"accountToken":987654321})", "invalid type: integer, expected a string"},
      {R"({"gwKey":["gw-secret-value"]})", "invalid type: sequence, expected a string"},
      {R"({"gwKey":12.75})", "invalid type: floating point, expected a string"},
      {R"({"providerApiKeys":[{"providerId":"p","apiKey":55443322}]})", "invalid type: integer, expected a string"},
      {R"({"providerApiKeys":[["p",true]]})", "invalid type: boolean, expected a string"},
      {R"({"providerApiKeys":"sk-live-123"})", "invalid type: string, expected a sequence"},
      {R"({"providerApiKeys":["sk-live-456"]})", "invalid type: string, expected struct ProviderCredentialEntry"},
      {R"({"signFields":{"timezoneOffset":2147483648}})", "invalid value: integer, expected i32"},
      {R"("sk-live-789")", "invalid type: string, expected struct CredentialsHydrateRequest"},
  };
  for (const auto& [params, message] : secrets) {
    EXPECT_EQ(records_refuse(decode_credentials_hydrate_request(records_json(params)), params), message);
  }
}

// Decoding from the params text builds only what a record reads, with the
// result of decoding the whole parsed value: same record, same first error.
template <class R>
void expect_same_decoding(std::string_view params, RecordDecode<R> (*decode)(const json&), const char* what) {
  const auto from_text = decode_request_params<R>(RpcParams::from_checked_text(std::string(params)));
  const auto from_value = decode(records_json(params));
  ASSERT_EQ(from_text.has_value(), from_value.has_value()) << what << " " << params;
  if (!from_value) {
    EXPECT_EQ(from_text.error(), from_value.error()) << what << " " << params;
  }
}

TEST(RequestRecords, DecodingFromParamsTextMatchesDecodingTheValue) {
  std::string long_tail = "[";
  for (int i = 0; i < 3000; ++i) long_tail += "{},";
  long_tail += "{}]";
  std::string many_unknown = R"({"command":"c",)";
  for (int i = 0; i < 100; ++i) many_unknown += R"("x":{},)";
  many_unknown += R"("args":[{}]})";
  for (const std::string& params : {std::string(R"({"goal":"g","context":{"a":[1]},"x":[{}],"goal":"h"})"),
                                   std::string(R"(["g",{"deep":[[]]}])"), std::string(R"(["g",null,1,2])"),
                                   std::string(R"({"goal":5,"context":7})"), std::string("[]"),
                                   std::string("\"text\""), std::string("12"), std::string("null"), long_tail}) {
    expect_same_decoding<RunRequest>(params, decode_run_request, "run");
    expect_same_decoding<SessionListRequest>(params, decode_session_list_request, "list");
    expect_same_decoding<CommandInvokeRequest>(params, decode_command_invoke_request, "invoke");
  }
  expect_same_decoding<CommandInvokeRequest>(many_unknown, decode_command_invoke_request, "invoke");
  expect_same_decoding<SessionUpdateRequest>(R"({"sessionId":"s","groupName":null,"pinned":"yes"})",
                                             decode_session_update_request, "update");
  expect_same_decoding<ConversationSendRequest>(
      R"(["s","o","t",["a"],{"providerId":"p","modelId":"m","extra":[{}]},true,"auto",false,"tail"])",
      decode_conversation_send_request, "send");
  expect_same_decoding<CredentialsHydrateRequest>(R"({"providerApiKeys":[["p",55443322]],"gwKey":"g"})",
                                                  decode_credentials_hydrate_request, "hydrate");

  const auto counted = decode_request_params<SessionListRequest>(RpcParams::from_checked_text(long_tail));
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error(), "invalid length 3001, expected fewer elements in array");
  const auto absent = decode_request_params<SessionListRequest>(RpcParams());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "invalid type: null, expected struct SessionListRequest");
}

TEST(RequestRecords, UserIdTableOfThePart) {
  const std::pair<json, std::optional<std::string>> accepted[] = {
      {json(" 7 "), "7"},
      {json("+007"), "7"},
      {json(" +0042 "), "42"},
      {json(42), "42"},
      {json(42u), "42"},
      {json("\xe3\x80\x80"
            "9\xc2\xa0"),
       "9"},  // ideographic space, no-break space
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json("18446744073709551615"), "18446744073709551615"},
      {json(nullptr), std::nullopt},
  };
  for (const auto& [value, text] : accepted) {
    EXPECT_EQ(records_accept(decode_user_id(value), value.dump()), text) << value.dump();
  }
  const json refused[] = {json(0),       json("0"),   json(-3),    json("-3"),   json(1.5),
                          json(1e3),     json(true),  json("abc"), json(""),     json("18446744073709551616"),
                          json("+"),     json("1 2"), json("++1"), json("0000"), json::array({1}),
                          json::object()};
  for (const auto& value : refused) {
    EXPECT_EQ(records_refuse(decode_user_id(value), value.dump()), "userId must be a positive integer") << value.dump();
  }
  // Inside the record the custom message is the whole error text.
  EXPECT_EQ(
      records_refuse(decode_credentials_hydrate_request(records_json(R"({"signFields":{"userId":0}})")), "nested"),
      "userId must be a positive integer");
  auto absent = records_accept(decode_credentials_hydrate_request(records_json(R"({"signFields":{}})")), "absent");
  ASSERT_TRUE(absent.sign_fields.has_value());
  EXPECT_FALSE(absent.sign_fields->user_id.has_value());
}

}  // namespace
}  // namespace hadrel::device_agent
