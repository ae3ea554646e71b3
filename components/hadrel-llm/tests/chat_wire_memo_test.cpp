#include <hadrel_llm/chat_wire_memo.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/json_text.hpp>

namespace hadrel::llm {
namespace chat_wire_memo_test {

using nlohmann::json;

Provider provider_at(std::string base_url) {
  Provider p;
  p.id = "p1";
  p.name = "Custom";
  p.base_url = std::move(base_url);
  p.model = "m-1";
  return p;
}

LlmMessage text(std::string role, std::optional<std::string> content) {
  LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

LlmMessage call(std::string id, std::string arguments, std::optional<json> extras = std::nullopt) {
  LlmMessage m = text("assistant", "");
  m.tool_calls = std::vector<LlmMessageToolCall>{{std::move(id), "function", "think", std::move(arguments), std::nullopt}};
  m.extras = std::move(extras);
  return m;
}

LlmMessage result(std::string id, std::string content) {
  LlmMessage m = text("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

json reasoning(const std::string& scope, std::string content) {
  return json{{"protocol", "chat"}, {"scope", scope}, {"reasoningContent", std::move(content)}};
}

LlmToolDef think_tool() {
  LlmToolDef t;
  t.name = "think";
  t.description = "Think.";
  t.parameters = json{{"type", "object"}, {"properties", {{"thought", {{"type", "string"}}}}}};
  return t;
}

// A run's requests in order, each changing the history the way runs do.
std::vector<std::pair<const char*, std::vector<LlmMessage>>> run_histories(const std::string& scope) {
  std::vector<LlmMessage> h = {text("system", "你是助手"), text("user", "think a lot")};
  std::vector<std::pair<const char*, std::vector<LlmMessage>>> out;
  out.emplace_back("first request", h);
  h.push_back(call("t0", R"({"thought":"step 0"})", reasoning(scope, "因为")));
  h.push_back(result("t0", "ok"));
  out.emplace_back("a tool turn with echoed reasoning", h);
  h.push_back(call("t1", R"({"thought":"step 1"})", reasoning("https://other.test|m-1", "elsewhere")));
  h.push_back(result("t1", "ok"));
  out.emplace_back("reasoning of another endpoint", h);
  h[0].content = "你是助手，新的提示";
  h.insert(h.begin() + 1, text("developer", "dynamic note"));
  out.emplace_back("system prompt changed and a developer message added", h);
  h[3].tool_calls->front().arguments = R"({"thought":"edited"})";
  out.emplace_back("stored call edited", h);
  h.erase(h.begin() + 4);
  out.emplace_back("a tool result removed, leaving its call unanswered", h);
  h.push_back(result("ghost", "orphan result"));
  out.emplace_back("a result without its call", h);
  h = {text("system", "你是助手"), text("user", "[摘要] 之前思考了很多步"), call("t9", "{}"), result("t9", "done")};
  out.emplace_back("history compacted into a digest", h);
  h.push_back(text("user", "emoji 🎉, 漢字, quotes \" \\ and bad \xff\xfe bytes\n"));
  out.emplace_back("unicode, escapes and invalid UTF-8", h);
  h.push_back(text("system", ""));
  h.push_back(text("assistant", std::nullopt));
  out.emplace_back("empty system text and absent content", h);
  h.back().content_parts = {LlmContentPart::text("part")};
  out.emplace_back("content parts: written afresh", h);
  h.back().content_parts.clear();
  h.push_back(result("t9", "second"));
  h.back().content_parts = {LlmContentPart::image_url("data:image/png;base64,AAAA")};
  out.emplace_back("tool image parts: written afresh", h);
  h.back().content_parts.clear();
  out.emplace_back("back to plain messages", h);
  h.resize(1);
  out.emplace_back("history shrunk", h);
  return out;
}

// One memo over a run gives, request after request, the bytes of the body written afresh.
TEST(ChatWireMemo, KeptBodyEqualsFreshBodyRequestAfterRequest) {
  for (const std::string base_url : {"https://llm.example.test/v1", "https://api.openai.com/v1"}) {
    SCOPED_TRACE(base_url);
    const Provider provider = provider_at(base_url);
    const json options = {{"temperature", 0.5}};
    ChatWireMemo memo;
    for (const auto& [what, history] : run_histories(chat_reasoning_scope(provider))) {
      SCOPED_TRACE(what);
      // The same request twice: the second is served from what the first kept.
      for (int pass = 0; pass < 2; ++pass) {
        const auto fresh = build_chat_completions_body(provider, history, {think_tool()}, options);
        const auto kept = build_chat_body(provider, history, {think_tool()}, options, &memo);
        ASSERT_TRUE(fresh);
        ASSERT_TRUE(kept);
        EXPECT_EQ(chat_body_text(*kept), json_compact_text(*fresh));
      }
    }
  }
}

TEST(ChatWireMemo, StreamOptionsDroppedFromAKeptBodyLeaveTheRestAsWritten) {
  const Provider provider = provider_at("https://llm.example.test/v1");
  ChatWireMemo memo;
  const std::vector<LlmMessage> history = {text("user", "hi"), call("t0", "{}"), result("t0", "ok")};
  auto kept = build_chat_body(provider, history, {}, std::nullopt, &memo);
  auto fresh = build_chat_completions_body(provider, history, {}, std::nullopt);
  ASSERT_TRUE(kept && fresh);
  kept->body.erase("stream_options");
  fresh->erase("stream_options");
  EXPECT_EQ(chat_body_text(*kept), json_compact_text(*fresh));
}

TEST(ChatWireMemo, ConversionFailuresAreReportedAndNotKept) {
  const Provider provider = provider_at("https://llm.example.test/v1");
  ChatWireMemo memo;
  LlmMessage nameless = text("tool", "lost");
  nameless.tool_call_id = "";
  const std::vector<LlmMessage> history = {text("user", "hi"), call("", "{}"), nameless};
  const auto fresh = build_chat_completions_body(provider, history, {}, std::nullopt);
  const auto kept = build_chat_body(provider, history, {}, std::nullopt, &memo);
  ASSERT_EQ(fresh.has_value(), kept.has_value());
  if (!fresh) {
    EXPECT_EQ(kept.error().message, fresh.error().message);
  }
}

}  // namespace chat_wire_memo_test
}  // namespace hadrel::llm
