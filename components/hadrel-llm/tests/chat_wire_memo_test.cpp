#include <hadrel_llm/chat_wire_memo.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <hadrel_llm/anthropic_request.hpp>
#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/responses_client.hpp>
#include <hadrel_llm/responses_request.hpp>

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
  h[3].tool_calls->front().arguments = R"({"thought":"cut off)";
  out.emplace_back("stored call's arguments no longer an object: quarantined", h);
  h[3].tool_calls->front().arguments = R"({"thought":"whole again"})";
  out.emplace_back("the same call's arguments an object again", h);
  h[3].tool_calls->front().arguments = "";
  out.emplace_back("the same call's arguments empty", h);
  h[3].tool_calls->front().arguments = R"({"thought":"edited"})";
  out.emplace_back("the same call as before", h);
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

LlmToolDef tool(std::string name, std::string description, json parameters = json{{"type", "object"}}) {
  LlmToolDef t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = std::move(parameters);
  return t;
}

// The tool list of the run's k-th request: unchanged for a while, then grown,
// edited, emptied, linked to a call's result.
std::vector<LlmToolDef> tools_of_request(std::size_t k) {
  const std::vector<std::vector<LlmToolDef>> lists = [] {
    LlmToolDef linked = tool("search", "Found by t0.");
    linked.link_id = "t0";
    const json any_of = {{"anyOf", json::array({{{"properties", {{"q", {{"type", "string"}}}}}}, {{"type", "null"}}})}};
    return std::vector<std::vector<LlmToolDef>>{
        {think_tool()},
        {think_tool()},
        {think_tool(), tool("finish", "Finish the run.")},
        {think_tool(), tool("finish", "Finish the run, with a summary.")},
        {},
        {think_tool(), tool("query", "Schema repaired on the wire.", any_of)},
        {think_tool(), linked},
    };
  }();
  return lists[k % lists.size()];
}

// An Anthropic turn replayed from its stored blocks, and a call carrying the
// thinking of its turn.
void add_anthropic_extras(std::vector<LlmMessage>& history, const std::string& scope) {
  LlmMessage replayed = call("a0", R"({"thought":"kept"})");
  replayed.extras = json{{"protocol", "anthropic"},
                         {"scope", scope},
                         {"blocks", json::array({{{"type", "thinking"}, {"thinking", "hm"}, {"signature", "s"}},
                                                 {{"type", "tool_use"}, {"id", "a0"}, {"name", "think"}, {"input", json::object()}}})}};
  history.push_back(replayed);
  history.push_back(result("a0", "ok"));
  LlmMessage thought = call("a1", "{}");
  thought.tool_calls->front().extras =
      json{{"scope", scope}, {"anthropicThinking", json::array({{{"type", "thinking"}, {"thinking", "t"}}})}};
  history.push_back(thought);
  history.push_back(result("a1", "ok"));
}

// The body a wire sends, written afresh (no memo) or from the run's memo; a
// refused conversion as its message.
std::string wire_body(ChatWireMemo::Wire wire, const Provider& provider, const std::vector<LlmMessage>& history,
                      const std::vector<LlmToolDef>& tools, const json& options, ChatWireMemo* memo) {
  const auto text_or_error = [](const auto& built, const auto& text_of) {
    return built ? text_of(*built) : "refused: " + built.error().message;
  };
  switch (wire) {
    case ChatWireMemo::Wire::chat:
      return text_or_error(build_chat_body(provider, history, tools, options, memo), chat_body_text);
    case ChatWireMemo::Wire::responses: {
      const auto request_options = responses_request_options(history, tools, options);
      return text_or_error(build_responses_body(provider.model, history, tools, request_options, memo),
                           responses_body_text);
    }
    case ChatWireMemo::Wire::anthropic:
      return text_or_error(build_anthropic_body(provider, history, tools, options, memo), anthropic_body_text);
  }
  return {};
}

// For every wire, one memo over a run gives the bytes written afresh, request
// after request: histories growing, edited in the middle and shrinking, the
// system prompt and the tools changing, and conversions refused alike.
TEST(ChatWireMemo, EveryWireKeepsTheBytesOfAFreshBody) {
  const Provider provider = provider_at("https://llm.example.test/v1");
  const json options = {{"temperature", 0.5}, {"max_tokens", 2048}};
  for (const auto wire : {ChatWireMemo::Wire::chat, ChatWireMemo::Wire::responses, ChatWireMemo::Wire::anthropic}) {
    SCOPED_TRACE(static_cast<int>(wire));
    ChatWireMemo memo;
    auto histories = run_histories(chat_reasoning_scope(provider));
    auto with_extras = histories[2].second;
    add_anthropic_extras(with_extras, anthropic_replay_scope(provider));
    histories.insert(histories.begin() + 3, {"anthropic replay extras", with_extras});
    std::size_t k = 0;
    for (const auto& [what, history] : histories) {
      SCOPED_TRACE(what);
      const auto tools = tools_of_request(k++);
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(wire_body(wire, provider, history, tools, options, &memo),
                  wire_body(wire, provider, history, tools, options, nullptr));
      }
    }
  }
}

// The kept judgement of each call's arguments follows every change of them,
// in any message of the history.
TEST(ChatWireMemo, ToolCallCheckFollowsEveryChangeOfArguments) {
  ChatWireMemo memo;
  std::vector<LlmMessage> h = {text("user", "go"), call("t0", "{}"), result("t0", "ok"),
                               call("t1", R"({"a":1})"), result("t1", "ok")};
  const auto set_arguments = [&](std::size_t at, std::string arguments) {
    h[at].tool_calls->front().arguments = std::move(arguments);
  };
  const std::vector<std::tuple<const char*, std::function<void()>, bool>> steps = {
      {"all objects", [] {}, true},
      {"the same history again", [] {}, true},
      {"a middle call cut off", [&] { set_arguments(1, R"({"x":)"); }, false},
      {"it is whole again", [&] { set_arguments(1, R"({"x":2})"); }, true},
      {"the last call an array", [&] { set_arguments(3, "[1]"); }, false},
      {"the last call empty", [&] { set_arguments(3, ""); }, false},
      {"blanks and a byte order mark around an object", [&] { set_arguments(3, "\xEF\xBB\xBF {} \n"); }, true},
      {"a second call on the message, not an object",
       [&] { h[3].tool_calls->push_back({"t2", "function", "think", "nope", std::nullopt}); }, false},
      {"the second call dropped", [&] { h[3].tool_calls->pop_back(); }, true},
      {"the call's message replaced by plain text", [&] { h[1] = text("assistant", "no calls"); }, true},
      {"an empty call list", [&] { h[1].tool_calls.emplace(); }, true},
      {"a new bad call where a result was", [&] { h[2] = call("t3", "{oops}"); }, false},
      {"history cut before it", [&] { h.resize(2); }, true},
  };
  for (const auto& [what, change, expected] : steps) {
    SCOPED_TRACE(what);
    change();
    EXPECT_EQ(memo.tool_calls_are_objects(h), expected);
    EXPECT_EQ(normalize_kept_tool_history(h, &memo).is_owned(), normalize_tool_history(h).is_owned());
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
