#include <gtest/gtest.h>

#include <device_agent/rpc_envelope.hpp>
#include <limits>
#include <string>

namespace hadrel::device_agent {
namespace {

RpcRequest envelope_decode_ok(std::string_view frame) {
  auto decoded = deserialize_rpc_request(frame);
  EXPECT_TRUE(decoded.has_value()) << frame << " -> " << (decoded ? "" : decoded.error());
  return decoded ? std::move(*decoded) : RpcRequest{};
}

std::string envelope_decode_error(std::string_view frame) {
  auto decoded = deserialize_rpc_request(frame);
  EXPECT_FALSE(decoded.has_value()) << frame;
  return decoded ? std::string() : decoded.error();
}

TEST(RpcRequestDecode, IdRulesOfThePartsTable) {
  struct Case {
    std::string id_text;
    std::optional<RequestId> id;
  };
  const Case accepted[] = {
      {"9223372036854775807", RequestId{std::int64_t{9223372036854775807}}},
      {"-9223372036854775808", RequestId{std::numeric_limits<std::int64_t>::min()}},
      {"-5", RequestId{std::int64_t{-5}}},
      {"0", RequestId{std::int64_t{0}}},
      {R"("")", RequestId{std::string()}},
      {R"("a\"b")", RequestId{std::string("a\"b")}},
      {"null", std::nullopt},
  };
  for (const auto& c : accepted) {
    const auto frame = R"({"jsonrpc":"2.0","method":"health","id":)" + c.id_text + "}";
    const auto request = envelope_decode_ok(frame);
    EXPECT_EQ(request.id, c.id) << frame;
    EXPECT_EQ(request.method, "health");
    EXPECT_TRUE(request.params.is_absent());
  }
}

TEST(RpcRequestDecode, RefusedIdsDescribeTheProblemAndItsPlace) {
  const std::pair<std::string, std::string> refused[] = {
      {R"({"jsonrpc":"2.0","method":"health","id":9223372036854775808})", "request id exceeds i64 at line 1 column 59"},
      {R"({"jsonrpc":"2.0","method":"health","id":1.0})",
       "invalid type: floating point `1.0`, expected a JSON-RPC id (string, number, or null) at line 1 column 43"},
      {R"({"jsonrpc":"2.0","method":"health","id":1e3})",
       "invalid type: floating point `1000.0`, expected a JSON-RPC id (string, number, or null) at line 1 column 43"},
      {R"({"jsonrpc":"2.0","method":"health","id":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected a JSON-RPC id (string, number, or null) at "
       "line 1 column 60"},
      {R"({"jsonrpc":"2.0","method":"health","id":true})",
       "invalid type: boolean `true`, expected a JSON-RPC id (string, number, or null) at line 1 column 44"},
      {R"({"jsonrpc":"2.0","method":"health","id":[1]})",
       "invalid type: sequence, expected a JSON-RPC id (string, number, or null) at line 1 column 41"},
      {R"({"jsonrpc":"2.0","method":"health","id":[]})",
       "invalid type: sequence, expected a JSON-RPC id (string, number, or null) at line 1 column 42"},
      {R"({"jsonrpc":"2.0","method":"health","id":{}})",
       "invalid type: map, expected a JSON-RPC id (string, number, or null) at line 1 column 42"},
      {R"({"jsonrpc":"2.0","method":"health"})", "missing field `id` at line 1 column 35"},
  };
  for (const auto& [frame, message] : refused) {
    EXPECT_EQ(envelope_decode_error(frame), message);
    EXPECT_EQ(peek_request_id(frame), std::nullopt) << frame;  // answered with id null
  }
}

TEST(RpcRequestDecode, MissingMethodKeepsTheIdForTheErrorResponse) {
  const std::string frame = R"({"jsonrpc":"2.0","id":7})";
  EXPECT_EQ(envelope_decode_error(frame), "missing field `method` at line 1 column 24");
  EXPECT_EQ(peek_request_id(frame), RequestId{std::int64_t{7}});
  EXPECT_EQ(peek_request_id(R"({"id":"abc","method":5})"), RequestId{std::string("abc")});
  EXPECT_EQ(envelope_decode_error(R"({"method":"x","id":1})"), "missing field `jsonrpc` at line 1 column 21");
}

// The id is taken from a frame that reads as a generic JSON object, without
// building it: the last of duplicate ids, never one nested deeper, and none
// when anything in the frame does not read.
TEST(RpcRequestDecode, PeekedIdsFollowTheGenericReading) {
  const std::pair<std::string, std::optional<RequestId>> cases[] = {
      {R"({"id":1,"x":[{},{"id":2}],"id":"last"})", RequestId{std::string("last")}},
      {R"({"id":"first","id":1.5})", std::nullopt},
      {R"({"id":-9223372036854775808})", RequestId{std::numeric_limits<std::int64_t>::min()}},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"x":{"id":3}})", std::nullopt},
      {R"({"id":4,"x":[1e400]})", std::nullopt},
      {R"({"id":4,"x":"\ud800"})", std::nullopt},
      {R"({"id":4} x)", std::nullopt},
      {R"({"id":4,)", std::nullopt},
      {R"([{"id":5}])", std::nullopt},
      {R"( {"id":6, "params":[{}, {}, []]} )", RequestId{std::int64_t{6}}},
  };
  for (const auto& [frame, id] : cases) EXPECT_EQ(peek_request_id(frame), id) << frame;
}

TEST(RpcRequestDecode, ParamsAreKeptAsTheirTextAndReadOnDemand) {
  const auto request = envelope_decode_ok(
      R"({"jsonrpc":"2.0","id":1,"method":"command.invoke","params": {"command":"a","hostToken":1,"command":"b"} })");
  EXPECT_EQ(request.params.text(), R"({"command":"a","hostToken":1,"command":"b"})");
  EXPECT_EQ(request.params.string_member("command"), "b");  // the last duplicate, as a parsed object keeps it
  EXPECT_EQ(request.params.string_member("hostToken"), std::nullopt);
  EXPECT_EQ(request.params.string_member("missing"), std::nullopt);
  EXPECT_EQ(RpcParams::from_json(nlohmann::json::array({"command"})).string_member("command"), std::nullopt);
  EXPECT_EQ(RpcParams().string_member("command"), std::nullopt);
  EXPECT_EQ(RpcParams().to_json(), nullptr);
  EXPECT_EQ(request.params.to_json(), nlohmann::json::parse(R"({"command":"b","hostToken":1})"));
}

TEST(RpcRequestDecode, ArrayFormNeedsExactlyFourElements) {
  const auto request = envelope_decode_ok(R"(["2.0","health",null,3])");
  EXPECT_EQ(request.jsonrpc, "2.0");
  EXPECT_EQ(request.method, "health");
  EXPECT_TRUE(request.params.to_json().is_null());
  EXPECT_EQ(request.id, RequestId{std::int64_t{3}});

  EXPECT_EQ(envelope_decode_error(R"(["2.0","health"])"),
            "invalid length 2, expected struct RpcRequest with 4 elements at line 1 column 16");
  EXPECT_EQ(envelope_decode_error(R"(["2.0","health",null])"),
            "invalid length 3, expected struct RpcRequest with 4 elements at line 1 column 21");
  EXPECT_EQ(envelope_decode_error(R"(["2.0","health",null,3,{"x":[1]}])"),
            "invalid length 5, expected fewer elements in array at line 1 column 33");
  EXPECT_EQ(peek_request_id(R"(["2.0","health"])"), std::nullopt);
}

TEST(RpcRequestDecode, ObjectFormRules) {
  // Any order, unknown members ignored (however deep), params kept as given.
  const auto request = envelope_decode_ok(
      R"( {"id":"r-1","extra":{"deep":[[[{"a":"\ud800"}]]]},"params":{"b":1,"a":{"y":2,"x":1},"b":3},)"
      R"("method":"session.get","jsonrpc":"2.0"} )"
      "\r");
  EXPECT_EQ(request.id, RequestId{std::string("r-1")});
  EXPECT_EQ(request.method, "session.get");
  EXPECT_EQ(request.params.to_json().dump(), R"({"a":{"x":1,"y":2},"b":3})");  // last duplicate wins inside params

  EXPECT_EQ(envelope_decode_error(R"({"jsonrpc":"2.0","method":"a","method":"b","id":1})"),
            "duplicate field `method` at line 1 column 38");
  EXPECT_EQ(envelope_decode_error(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"a"})"),
            "duplicate field `id` at line 1 column 28");
  EXPECT_EQ(envelope_decode_error(R"({"jsonrpc":"2.0","method":"health","id":1} x)"),
            "trailing characters at line 1 column 44");
  EXPECT_EQ(envelope_decode_error(R"({"jsonrpc":"2.0","method":{"a":1},"id":1})"),
            "invalid type: map, expected a string at line 1 column 26");
  EXPECT_EQ(envelope_decode_error(R"({"jsonrpc":"2.0","method":true,"id":1})"),
            "invalid type: boolean `true`, expected a string at line 1 column 30");
  EXPECT_EQ(envelope_decode_error(R"({"jsonrpc":2.0,"method":"a","id":1})"),
            "invalid type: floating point `2.0`, expected a string at line 1 column 14");
}

TEST(RpcRequestDecode, SyntaxErrorsAndNonRequests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct RpcRequest at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct RpcRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct RpcRequest at line 1 column 4"},
      {R"({"jsonrpc":"2.0",})", "trailing comma at line 1 column 18"},
      {R"({"jsonrpc" "2.0"})", "expected `:` at line 1 column 12"},
      {R"({"jsonrpc":"2.0" "id":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"jsonrpc":"2.0","method":"a)", "EOF while parsing a string at line 1 column 28"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 29"},
      {R"({"jsonrpc":"2.0","method":"\q"})", "invalid escape at line 1 column 29"},
      {R"({"jsonrpc":"2.0","method":"\ud800"})", "unexpected end of hex escape at line 1 column 33"},
      {R"({"jsonrpc":"2.0","method":"\udc00x"})", "lone leading surrogate in hex escape at line 1 column 33"},
      {R"({"jsonrpc":"2.0","method":"a","params":01,"id":1})", "invalid number at line 1 column 41"},
      {R"({"jsonrpc":"2.0","method":"a","params":1e999,"id":1})", "number out of range at line 1 column 44"},
      {R"({"jsonrpc":"2.0","method":"a","params":[1,],"id":1})", "trailing comma at line 1 column 43"},
      {"{\"jsonrpc\":\"2.0\",\n\"method\":tru}", "expected ident at line 2 column 13"},
  };
  for (const auto& [frame, message] : cases) EXPECT_EQ(envelope_decode_error(frame), message) << frame;
}

// Keys are matched after their escapes are decoded, whether or not they hold
// one, and a key read with escapes does not change a key read before it.
TEST(RpcRequestDecode, KeysWithEscapesMatchTheirDecodedNames) {
  const auto request = envelope_decode_ok(R"({"jsonrp\u0063":"2.0","m\u0065thod":"health","\u0069d":3})");
  EXPECT_EQ(request.jsonrpc, "2.0");
  EXPECT_EQ(request.method, "health");
  EXPECT_EQ(request.id, RequestId{std::int64_t{3}});
  EXPECT_EQ(envelope_decode_error(R"({"jsonrpc":"2.0","m\u0065thod":"a","method":"b","id":1})"),
            "duplicate field `method` at line 1 column 43");
  EXPECT_EQ(peek_request_id(R"({"\u0069d":"x","other\n":1})"), RequestId{std::string("x")});
  EXPECT_EQ(envelope_decode_error("{\"jsonrpc\":\"2.0\",\"met\xffhod\":\"a\",\"id\":1}"),
            "invalid unicode code point at line 1 column 26");
  EXPECT_EQ(envelope_decode_error("{\"jsonrpc\":\"2.0\",\"method\":\"a\xff\",\"id\":1}"),
            "invalid unicode code point at line 1 column 30");
}

TEST(RpcRequestDecode, SurrogatePairsAndUnicodeDecode) {
  const auto request = envelope_decode_ok(R"({"jsonrpc":"2.0","method":"\ud83d\ude00 \u00e9\u4f60","id":1})");
  EXPECT_EQ(request.method, "\xf0\x9f\x98\x80 \xc3\xa9\xe4\xbd\xa0");
}

TEST(RpcRequestDecode, RecursionLimitCountsTheRequestObject) {
  auto nested = [](int depth) {
    return R"({"jsonrpc":"2.0","method":"a","id":1,"params":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_TRUE(deserialize_rpc_request(nested(126)).has_value());
  const std::string too_deep = nested(127);
  const auto prefix = std::string(R"({"jsonrpc":"2.0","method":"a","id":1,"params":)").size();
  EXPECT_EQ(envelope_decode_error(too_deep),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix + 127));
  // Ignored members have no depth limit and do not recurse.
  const std::string huge =
      R"({"jsonrpc":"2.0","method":"a","id":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(deserialize_rpc_request(huge).has_value());
  EXPECT_EQ(peek_request_id(huge), std::nullopt);  // the generic parse refuses it
}

TEST(RpcRequestDecode, FrameOfTheMaximumSizeDecodes) {
  std::string frame = R"({"jsonrpc":"2.0","method":"health","id":1,"params":")";
  frame += std::string(kMaxFrameBytes - frame.size() - 2, 'a');
  frame += "\"}";
  ASSERT_EQ(frame.size(), kMaxFrameBytes);
  const auto request = envelope_decode_ok(frame);
  EXPECT_EQ(request.params.to_json().get_ref<const std::string&>().size(), kMaxFrameBytes - 54);
}

std::string envelope_encode(const RpcResponse& response) {
  std::string out;
  EXPECT_TRUE(encode_rpc_response(response, out));
  return out;
}

TEST(RpcEncode, ResponsesAreCompactWithFixedMemberOrder) {
  nlohmann::json result;
  result["zeta"] = 1;
  result["alpha"] = nlohmann::json::array({true, nullptr, "x"});
  result["Beta"] = 1.5;
  EXPECT_EQ(envelope_encode(RpcResponse{RequestId{std::int64_t{7}}, result}),
            R"({"jsonrpc":"2.0","id":7,"result":{"Beta":1.5,"alpha":[true,null,"x"],"zeta":1}})");
  EXPECT_EQ(envelope_encode(RpcResponse{RequestId{std::string("a\"b\n\x01")}, nlohmann::json(nullptr)}),
            R"({"jsonrpc":"2.0","id":"a\"b\n\u0001","result":null})");
  EXPECT_EQ(envelope_encode(RpcResponse{RequestId{std::numeric_limits<std::int64_t>::min()}, nlohmann::json::object()}),
            R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})");
}

// Generic values are written exactly as the JSON library's compact text:
// escapes, non-ASCII text, number forms, nesting and member order.
TEST(RpcEncode, GenericValuesMatchTheLibrarysCompactText) {
  const nlohmann::json values[] = {
      nlohmann::json::parse(R"({"b":[1,-2,3.25,1e300,-0.0,18446744073709551615],"a":{"z":null,"y":false}})"),
      nlohmann::json("quote\" backslash\\ controls\b\f\n\r\t\x01\x1f del\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      nlohmann::json{{"k\"ey\n", "v"}, {"\xc3\xa9", nlohmann::json::array()}, {"", nlohmann::json::object()}},
      nlohmann::json(std::numeric_limits<std::int64_t>::min()),
      nlohmann::json(0.1),
      nlohmann::json::binary({1, 2, 3}),
  };
  for (const auto& value : values) {
    EXPECT_EQ(envelope_encode(RpcResponse{RequestId{std::int64_t{1}}, value}),
              R"({"jsonrpc":"2.0","id":1,"result":)" + value.dump() + "}");
  }
}

TEST(RpcEncode, HostErrorTableIsWrittenByteForByte) {
  const std::pair<RpcResponse, std::string> cases[] = {
      {stdio_error_response(std::nullopt, rpc_error_invalid_utf8()),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"stdio request frame must be valid UTF-8"}})"},
      {stdio_error_response(RequestId{std::int64_t{7}}, rpc_error_decode("missing field `method` at line 1 column 24")),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32700,"message":"missing field `method` at line 1 column 24"}})"},
      {stdio_error_response(std::nullopt, rpc_error_frame_too_large()),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"stdio request frame exceeds 4194304 bytes"}})"},
      {stdio_error_response(std::nullopt, rpc_error_null_id()),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"JSON-RPC request id must be a string or number"}})"},
      {stdio_error_response(RequestId{std::string("t")}, rpc_error_token_required()),
       R"({"jsonrpc":"2.0","id":"t","error":{"code":-32001,"message":"stdio host token required: pass params.hostToken )"
       R"x(matching HADREL_STDIO_TOKEN (set by trusted host)","data":{"code":"stdio-token-required"}}})x"},
      {stdio_error_response(RequestId{std::int64_t{3}}, rpc_error_overloaded()),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"stdio request capacity exhausted; retry later",)"
       R"("data":{"code":"stdio-overloaded","retryable":true}}})"},
      {stdio_error_response(RequestId{std::int64_t{4}}, rpc_error_handler_panicked()),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"handler panicked"}})"},
      // Backend errors pass through with their own data, generic members sorted.
      {stdio_error_response(
           RequestId{std::int64_t{5}},
           RpcError{kHostTokenRequired, "max concurrent agent runs (10) reached",
                    nlohmann::json{
                        {"runIds", {"a", "b"}}, {"max", 10}, {"code", "HADREL_MAX_CONCURRENT_RUNS"}, {"active", 10}}}),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32001,"message":"max concurrent agent runs (10) reached",)"
       R"("data":{"active":10,"code":"HADREL_MAX_CONCURRENT_RUNS","max":10,"runIds":["a","b"]}}})"},
  };
  for (const auto& [response, bytes] : cases) EXPECT_EQ(envelope_encode(response), bytes);
  EXPECT_EQ(rpc_error_token_required().code, -32001);
  EXPECT_EQ(rpc_error_overloaded().code, -32002);
  EXPECT_FALSE(rpc_error_null_id().data.has_value());
}

TEST(RpcEncode, NotificationsAppendAfterExistingBytes) {
  std::string out = "prefix:";
  ASSERT_TRUE(encode_rpc_notification(
      "event.product", nlohmann::json{{"type", "product"}, {"name", "events-lagged"}, {"payload", {{"lost", 76}}}},
      out));
  EXPECT_EQ(
      out,
      R"(prefix:{"jsonrpc":"2.0","method":"event.product","params":{"name":"events-lagged","payload":{"lost":76},"type":"product"}})");
  out.clear();
  ASSERT_TRUE(encode_rpc_notification("event.ready", nlohmann::json(nullptr), out));
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"event.ready","params":null})");
}

TEST(RpcEncode, UnencodableValuesFailWithoutTouchingTheBuffer) {
  const std::string bad = "\xff\xfe";
  std::string out = "keep";
  EXPECT_FALSE(encode_rpc_response(RpcResponse{RequestId{std::int64_t{1}}, nlohmann::json{{"x", bad}}}, out));
  EXPECT_FALSE(encode_rpc_response(stdio_error_response(std::nullopt, rpc_error_decode(bad)), out));
  EXPECT_FALSE(encode_rpc_response(RpcResponse{RequestId{bad}, nlohmann::json(1)}, out));
  EXPECT_FALSE(encode_rpc_notification("event.agent", nlohmann::json::array({bad}), out));
  EXPECT_FALSE(encode_rpc_notification(bad, nlohmann::json(nullptr), out));
  EXPECT_EQ(out, "keep");
}

TEST(RpcEncode, DecodedRequestIdRoundTripsIntoTheResponse) {
  const auto request = envelope_decode_ok(R"({"jsonrpc":"2.0","method":"health","id":"\u00e9x"})");
  EXPECT_EQ(envelope_encode(RpcResponse{request.id, nlohmann::json(true)}),
            "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9x\",\"result\":true}");
  EXPECT_EQ(request_id_to_json(request.id), nlohmann::json("\xc3\xa9x"));
  EXPECT_EQ(request_id_to_json(std::nullopt), nlohmann::json(nullptr));
}

}  // namespace
}  // namespace hadrel::device_agent
