#include <gtest/gtest.h>

#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {
namespace {

using nlohmann::json;

struct ClassifyCase {
  std::optional<std::uint16_t> status;
  std::string message;
  std::string kind;
  bool retryable;
  std::uint64_t delay;
};

void expect_classified(const std::vector<ClassifyCase>& cases) {
  for (const auto& c : cases) {
    const LlmError e = classify_llm_error(c.status, c.message);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.retryable, c.retryable) << c.message;
    EXPECT_EQ(e.retry_after_ms, c.delay) << c.message;
  }
}

TEST(ClassifyLlmError, OrderedRules) {
  const std::vector<ClassifyCase> cases = {
      {500, "LLM_STREAM_RESOURCE_LIMIT: SSE byte budget exceeded", "resource_limit", false, 0},
      {std::nullopt, "stream idle timeout: 流式响应超过 90000 毫秒", "idle_timeout", true, 1000},
      {std::nullopt, "LLM request header timeout: 发送至收到响应头超过 30000 毫秒", "idle_timeout", true, 1000},
      {std::nullopt, "aborted", "aborted", false, 0},
      {std::nullopt, "aborted: os error 10053", "network", true, 1500},
      {std::nullopt, "upstream stream malformed: 工具 JSON 参数不完整", "tool_arguments_incomplete", true, 1500},
      {std::nullopt, "   ", "model_unavailable", true, 1500},
      {413, "whatever", "context_overflow", false, 0},
      {500, "prompt is too long", "context_overflow", false, 0},
      {503, "see 404 docs", "overload", true, 2000},
      {std::nullopt, "returned 404 here", "not_found", false, 0},
      {401, "x", "auth", false, 0},
      {403, "x", "auth", false, 0},
      {std::nullopt, "code 401 received", "unknown", true, 1500},
      {std::nullopt, "code 401 unauthorized", "auth", false, 0},
      {402, "x", "quota_exceeded", false, 0},
      {std::nullopt, "insufficient quota on account", "quota_exceeded", false, 0},
      {400, "InvalidParameter: bad", "invalid_input", false, 0},
      {std::nullopt, "Unexpected token < in JSON", "unknown", true, 1500},
      {std::nullopt, "Unexpected token < in JSON; HTTP 400", "unknown", false, 0},
      {429, "x", "rate_limit", true, 3000},
      {408, "overloaded", "network", true, 1500},
      {std::nullopt, "server overloaded", "overload", true, 2000},
      {std::nullopt, "ECONNREFUSED 127.0.0.1", "network", true, 1500},
      {501, "nothing matches", "unknown", true, 1500},
      {418, "nothing matches", "unknown", false, 0},
  };
  expect_classified(cases);
}

TEST(ClassifyLlmError, StatusWordsNeedUnicodeWordBoundaries) {
  // A letter of any script joins the digits to a word; punctuation, spaces and the text's ends do not.
  const std::vector<ClassifyCase> cases = {
      {std::nullopt, "错误码404", "unknown", true, 1500},
      {std::nullopt, "错误码 404", "not_found", false, 0},
      {std::nullopt, "404：未找到", "not_found", false, 0},
      {std::nullopt, "código402", "unknown", true, 1500},
      {std::nullopt, "(402)", "quota_exceeded", false, 0},
      {std::nullopt, "状态401未授权", "unknown", true, 1500},
      {std::nullopt, "状态 401 unauthorized", "auth", false, 0},
      {std::nullopt, "请求AbortError", "unknown", true, 1500},
      {std::nullopt, "请求 AbortError", "aborted", false, 0},
      {std::nullopt, "DOMException: AbortError", "aborted", false, 0},
  };
  expect_classified(cases);
}

TEST(ClassifyLlmError, MessagesAndDetail) {
  const LlmError aborted = classify_llm_error(std::nullopt, "aborted");
  EXPECT_EQ(aborted.message, "已取消");
  EXPECT_EQ(aborted.detail, "aborted");
  const LlmError blank = classify_llm_error(std::nullopt, "");
  EXPECT_EQ(blank.message, "模型暂时用不了，请稍后再试，或切换其他模型");
  EXPECT_FALSE(blank.detail.has_value());
}

TEST(ErrorDetailText, CutsAfter499Characters) {
  EXPECT_EQ(error_detail_text("  x  ", "msg"), "x");
  EXPECT_EQ(error_detail_text("msg", "msg"), std::nullopt);
  const std::string exactly(500, 'a');
  EXPECT_EQ(error_detail_text(exactly, "m"), exactly);
  std::string longer;
  for (int i = 0; i < 501; ++i) longer += "中";
  const auto cut = error_detail_text(longer, "m");
  ASSERT_TRUE(cut);
  std::string expected;
  for (int i = 0; i < 499; ++i) expected += "中";
  expected += "…";
  EXPECT_EQ(*cut, expected);
}

TEST(MessageNamesClientStatus, SkipsRateLimitAndTimeout) {
  EXPECT_FALSE(message_names_client_status("HTTP 429 then HTTP 408"));
  EXPECT_TRUE(message_names_client_status("HTTP 429 then <404>"));
  EXPECT_FALSE(message_names_client_status("nothing"));
  EXPECT_FALSE(message_names_client_status("HTTP 404码"));
  EXPECT_TRUE(message_names_client_status("HTTP 404。"));
  // The character ending one status may begin the next.
  EXPECT_TRUE(message_names_client_status("HTTP 429<403>"));
}

TEST(ParseUpstreamErrorBody, ReadsTypeCodeStatusAndMessage) {
  const json body = {{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}, {"request_id", "req_1"}};
  const UpstreamError e = parse_upstream_error_body(body, std::nullopt, std::nullopt);
  EXPECT_EQ(e.message, "slow down");
  EXPECT_EQ(e.status, 429);
  ASSERT_TRUE(e.details);
  EXPECT_EQ((*e.details)["type"], "rate_limit_error");
  EXPECT_EQ((*e.details)["request_id"], "req_1");
  EXPECT_EQ((*e.details)["bodyRequestId"], "req_1");
  EXPECT_TRUE((*e.details)["headerRequestId"].is_null());
  EXPECT_TRUE((*e.details)["scope"].is_null());
  const LlmCallError classified = classify_upstream_error(e, Provider{});
  EXPECT_EQ(classified.kind, "rate_limit");
  EXPECT_EQ(classified.retry_after_ms, 3000u);
}

TEST(ParseUpstreamErrorBody, StringErrorsBlankMessagesAndStatusSources) {
  EXPECT_EQ(parse_upstream_error_body(json{{"error", "plain words"}}, 400, std::nullopt).message, "plain words");
  const UpstreamError blank = parse_upstream_error_body(json{{"error", {{"message", "  "}}}}, 500, std::nullopt);
  EXPECT_EQ(blank.message, "模型暂时用不了，请稍后再试，或切换其他模型");
  EXPECT_EQ(parse_upstream_error_body(json{{"error", {{"code", "413"}}}}, std::nullopt, std::nullopt).status, 413);
  EXPECT_EQ(parse_upstream_error_body(json{{"error", {{"code", "context_length_exceeded"}}}}, std::nullopt, std::nullopt).status, 413);
  EXPECT_EQ(parse_upstream_error_body(json{{"error", {{"status_code", 700}}}}, std::nullopt, std::nullopt).status, std::nullopt);
  const UpstreamError header = parse_upstream_error_body(json{{"error", {{"message", "m"}}}}, 401, std::string("hdr"));
  EXPECT_EQ((*header.details)["request_id"], "hdr");
  EXPECT_EQ((*header.details)["headerRequestId"], "hdr");
}

TEST(ClassifyUpstreamError, RewritesAuthAndIncompatibility) {
  Provider provider;
  provider.id = "p1";
  UpstreamError auth{"bad key", json{{"phase", "http"}}, 401};
  const LlmCallError e = classify_upstream_error(auth, provider);
  EXPECT_EQ(e.kind, "provider_auth");
  EXPECT_EQ(e.message, "该供应商的 API Key 无效或已过期，请到模型设置中检查");
  provider.id = "brantle";
  EXPECT_EQ(classify_upstream_error(auth, provider).kind, "auth");
  provider.id = "p1";

  UpstreamError wrong_api{"nope", json{{"code", "unsupported_api"}, {"phase", "http"}}, 404};
  const LlmCallError incompatible = classify_upstream_error(wrong_api, provider);
  EXPECT_EQ(incompatible.kind, "request_incompatible");
  EXPECT_FALSE(incompatible.retryable);

  UpstreamError tools{"x", json{{"code", "unsupported_parameter"}, {"param", "tools"}}, 400};
  EXPECT_EQ(classify_upstream_error(tools, provider).message, "当前模型不支持这次任务所需的工具调用，请切换支持工具调用的模型后重试");
}

TEST(ClassifyUpstreamError, BodyCodesRetryDelayScopeAndAttempts) {
  Provider provider;
  UpstreamError tool{"x", json{{"code", "tool_arguments_incomplete"}}, std::nullopt};
  EXPECT_EQ(classify_upstream_error(tool, provider).kind, "tool_arguments_incomplete");

  UpstreamError busy{"x", json{{"code", "overloaded"}}, 400};
  const LlmCallError b = classify_upstream_error(busy, provider);
  EXPECT_EQ(b.kind, "rate_limit");
  EXPECT_EQ(b.retry_after_ms, 2000u);

  UpstreamError slow{"server overloaded", json{{"retryAfterMs", 60000}, {"scope", "model"}, {"httpAttempts", json::array({1, 2})}}, 503};
  const LlmCallError s = classify_upstream_error(slow, provider);
  EXPECT_EQ(s.kind, "overload");
  EXPECT_EQ(s.retry_after_ms, 15000u);
  EXPECT_EQ(s.failure_scope, FailureScope::model);
  EXPECT_EQ(s.http_attempts.size(), 2u);
  ASSERT_TRUE(s.detail);
  EXPECT_EQ(s.detail->find("httpAttempts"), std::string::npos);

  UpstreamError auth_delay{"x", json{{"retryAfterMs", 60000}}, 401};
  EXPECT_EQ(classify_upstream_error(auth_delay, provider).retry_after_ms, 0u);

  UpstreamError blocked{"x", json{{"code", "virtual_key_blocked"}}, 403};
  EXPECT_EQ(classify_upstream_error(blocked, provider).failure_scope, FailureScope::account);

  UpstreamError thinking{"x", json{{"code", "unknown_parameter"}, {"param", "thinking"}}, 400};
  EXPECT_TRUE(classify_upstream_error(thinking, provider).thinking_rejected);
}

TEST(ClassifyUpstreamError, GatewayAllowanceBlock) {
  Provider gateway;
  gateway.id = "tolvane-velmora";
  gateway.api_style = types::ApiStyle::responses;
  gateway.base_url = "https://api.tolvane.app/velmora/api/v2/tolvane/client/gateway/v1/";
  UpstreamError limit{"limit", json{{"code", "TOLVANE_CHAT_LIMIT"}, {"phase", "http"}}, 429};
  const LlmCallError e = classify_upstream_error(limit, gateway);
  EXPECT_EQ(e.kind, "quota_exceeded");
  EXPECT_EQ(e.message, "The Tolvane Velmora request was blocked by an allowance limit.");
  ASSERT_TRUE(e.quota_block);
  EXPECT_EQ(e.quota_block->code, "TOLVANE_CHAT_LIMIT");
  // The code goes with 429; under 503 the ordinary rules apply.
  UpstreamError mismatched{"limit", json{{"code", "TOLVANE_CHAT_LIMIT"}}, 503};
  EXPECT_EQ(classify_upstream_error(mismatched, gateway).kind, "overload");
}

TEST(IsRequestIncompatible, Cases) {
  const auto err = [](std::optional<std::uint16_t> status, json details, std::string message = "m") {
    return UpstreamError{std::move(message), std::move(details), status};
  };
  EXPECT_TRUE(is_request_incompatible(err(404, json{{"phase", "http"}})));
  EXPECT_FALSE(is_request_incompatible(err(404, json{{"phase", "http"}, {"type", "not_found_error"}})));
  // A provider JSON body parsed into details carries "param": null and "code": null.
  EXPECT_TRUE(is_request_incompatible(err(404, json{{"phase", "http"}, {"code", nullptr}, {"param", nullptr}})));
  EXPECT_FALSE(is_request_incompatible(err(404, json{{"phase", "http"}, {"param", "model"}})));
  EXPECT_FALSE(is_request_incompatible(err(404, json{{"phase", "response_body"}})));
  EXPECT_FALSE(is_request_incompatible(err(401, json{{"phase", "http"}, {"code", "unsupported_api"}})));
  EXPECT_TRUE(is_request_incompatible(err(405, json{{"phase", "http"}})));
  EXPECT_TRUE(is_request_incompatible(err(400, json{{"phase", "http"}, {"param", "`messages`"}})));
  EXPECT_TRUE(is_request_incompatible(err(422, json{{"phase", "http"}}, "Field 'messages' is not set")));
  EXPECT_FALSE(is_request_incompatible(err(400, json{{"phase", "http"}}, "bad")));
  EXPECT_FALSE(is_request_incompatible(err(std::nullopt, json{{"phase", "http"}})));
  EXPECT_FALSE(is_request_incompatible(err(429, json{{"phase", "http"}})));
}

TEST(UpstreamErrorText, DropsAttemptsAndQuota) {
  UpstreamError e{"m", json{{"a", 1}, {"httpAttempts", json::array()}, {"tolvaneQuota", 1}}, 500};
  EXPECT_EQ(upstream_error_text(e), R"(m; HTTP 500; upstream={"a":1})");
  EXPECT_EQ(upstream_error_text(UpstreamError::make("plain")), "plain");
}

TEST(ProviderKeyMissing, Rules) {
  Provider p;
  p.api_key = "  ";
  auto e = provider_key_missing_error(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "provider_key_missing");
  EXPECT_EQ(e->detail, "api_key_missing");
  p.api_key = "__KEYRING__";
  EXPECT_TRUE(provider_key_missing_error(p));
  p.preset_id = "ollama";
  EXPECT_FALSE(provider_key_missing_error(p));
  p.preset_id.reset();
  p.api_key = "real";
  EXPECT_FALSE(provider_key_missing_error(p));
}

TEST(LlmErrorCodeForKind, ExactTable) {
  EXPECT_EQ(llm_error_code_for_kind("auth"), "AUTH_EXPIRED");
  EXPECT_EQ(llm_error_code_for_kind("Auth"), "INTERNAL");
  EXPECT_EQ(llm_error_code_for_kind("resource_limit"), "LLM_STREAM_RESOURCE_LIMIT");
  EXPECT_EQ(llm_error_code_for_kind("unknown"), "MODEL_UNAVAILABLE");
  EXPECT_EQ(llm_error_code_for_kind("tool_arguments_incomplete"), "TOOL_CALL_INCOMPLETE");
}

}  // namespace
}  // namespace hadrel::llm
