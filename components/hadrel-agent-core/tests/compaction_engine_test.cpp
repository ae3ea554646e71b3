#include <gtest/gtest.h>

#include <hadrel_agent_core/context/compaction_engine.hpp>

namespace hadrel::agent_core {
namespace {

repos::MessageRecord message(std::string id, std::string role, std::string text) {
  repos::MessageRecord m;
  m.id = std::move(id);
  m.session_id = "s1";
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

repos::MessageRecord call(std::string id, std::string call_id, std::string arguments) {
  auto m = message(std::move(id), "assistant", "");
  m.tool_calls = std::vector<repos::ToolCall>{{std::move(call_id), "read_file", std::move(arguments)}};
  return m;
}

repos::MessageRecord result(std::string id, std::string call_id, std::string text) {
  auto m = message(std::move(id), "tool", std::move(text));
  m.tool_call_id = std::move(call_id);
  m.tool_is_error = false;
  return m;
}

// `n` user and assistant messages with long texts.
std::vector<repos::MessageRecord> chat(std::size_t n) {
  std::vector<repos::MessageRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(message("m" + std::to_string(i), i % 2 == 0 ? "user" : "assistant", std::string(700, 'x')));
  }
  return out;
}

CompactionRequest request_of(std::vector<repos::MessageRecord> messages, std::uint64_t tokens = 100000) {
  CompactionRequest request;
  request.messages = std::move(messages);
  request.current_tokens = tokens;
  return request;
}

CompactionSettings window(std::uint64_t tokens) {
  CompactionSettings settings;
  settings.context_window = tokens;
  return settings;
}

TEST(CompactionEngine, SkipsWhatCannotOrNeedNotBeCompacted) {
  EXPECT_EQ(compact_history(request_of(chat(20)), window(0)).word, "invalid_token_budget");
  EXPECT_EQ(compact_history(request_of(chat(12)), window(1000)).word, "no_discardable_span");

  // The first kept message answers a call of the very first message: nothing is left to discard.
  std::vector<repos::MessageRecord> paired{call("a0", "c0", "{}")};
  for (int i = 0; i < 12; ++i) paired.push_back(result("r" + std::to_string(i), "c0", "ok"));
  EXPECT_EQ(compact_history(request_of(paired), window(1000)).word, "no_discardable_span");

  auto cancelled = request_of(chat(20));
  cancelled.cancel.cancel();
  const auto outcome = compact_history(std::move(cancelled), window(1000));
  EXPECT_EQ(outcome.word, "cancelled");
  EXPECT_EQ(outcome.messages.size(), 20U);
}

TEST(CompactionEngine, ADigestReplacesTheOlderMessagesAndKeepsTheRecentOnes) {
  const auto messages = chat(20);
  const auto outcome = compact_history(request_of(messages), window(1000));
  ASSERT_TRUE(outcome.compacted) << outcome.word;
  EXPECT_EQ(outcome.word, "heuristic");  // still over the hard ratio after pruning
  EXPECT_EQ(outcome.discarded, 8U);
  EXPECT_EQ(outcome.generation, 1U);
  ASSERT_EQ(outcome.messages.size(), 13U);
  EXPECT_EQ(outcome.messages[0].role, "system");
  EXPECT_EQ(outcome.messages[0].source, std::optional<std::string>("compact_view"));
  EXPECT_EQ(outcome.messages[1].id, "m8");
  ASSERT_TRUE(outcome.view);
  EXPECT_EQ(outcome.view->first_kept_message_id, "m8");
  EXPECT_TRUE(outcome.summary.starts_with(kDigestHeader)) << outcome.summary;
  EXPECT_GT(outcome.tokens_before, outcome.tokens_after);

  // Pruning alone brings the request under the hard ratio: the cheaper word.
  const auto cheap = compact_history(request_of(messages, 10), window(1000000));
  EXPECT_EQ(cheap.word, "deterministic_prune");
}

TEST(CompactionEngine, ACheckpointCoveringTheDiscardedPartRebuildsTheView) {
  struct Case {
    std::string covered_through;
    bool rebuilt;
  };
  for (const auto& c : std::vector<Case>{{"m7", true}, {"m9", true}, {"m6", false}}) {
    SCOPED_TRACE(c.covered_through);
    auto request = request_of(chat(20));
    request.checkpoint_text = "## checkpoint body";
    request.checkpoint_covered_through = c.covered_through;
    const auto outcome = compact_history(std::move(request), window(1000));
    ASSERT_TRUE(outcome.compacted);
    EXPECT_EQ(outcome.word == "checkpoint_rebuild", c.rebuilt) << outcome.word;
    EXPECT_EQ(outcome.summary == "## checkpoint body", c.rebuilt);
  }
}

TEST(CompactionEngine, DiscardedMessagesArePrunedByTheirLimits) {
  struct Case {
    repos::MessageRecord in;
    std::string text;
    std::string arguments;
  };
  const std::string t200(200, 'a');
  const std::string t201(201, 'a');
  const std::string a100(100, 'b');
  const std::string a101(101, 'b');
  const std::vector<Case> cases{
      {message("1", "assistant", t200), t200 + "…[已压缩]", ""},
      {message("2", "assistant", t201), std::string(199, 'a') + "……[已压缩]", ""},
      {message("3", "assistant", "done…[已压缩]"), "done…[已压缩]", ""},
      {call("4", "c", a100), "", a100},
      {call("5", "c", a101), "", R"j({"_compressed":"read_file (101 chars)"})j"},
      {result("6", "c", "long output"), std::string(kPrunedToolResultText), ""},
      {message("7", "user", std::string(8000, 'u')), std::string(8000, 'u'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.id);
    const auto out = prune_discarded_message(c.in);
    EXPECT_EQ(out.content, c.text);
    if (out.tool_calls) {
      EXPECT_EQ(out.tool_calls->front().arguments, c.arguments);
    }
  }
}

TEST(CompactionEngine, TheDigestListsTheNewestTextsWithinItsBudget) {
  std::vector<repos::MessageRecord> messages{message("1", "user", "first ask"), message("2", "assistant", "  "),
                                             message("3", "assistant", std::string(900, 'z'))};
  const std::string digest = heuristic_digest(messages, 3);
  EXPECT_EQ(digest, std::string(kDigestHeader) + "\n[assistant] " + std::string(160, 'z') + "\n[user] first ask");
}

}  // namespace
}  // namespace hadrel::agent_core

namespace hadrel::agent_core {
namespace {

repos::MessageRecord user_at(std::string id, std::string text, std::int64_t at) {
  auto m = message(std::move(id), "user", std::move(text));
  m.source = "local";
  m.created_at = at;
  return m;
}

TEST(CompactionUserContext, TheEarliestRequestAndTheNewestOthersAreQuoted) {
  EXPECT_FALSE(discarded_user_context({message("a", "assistant", "hi")}, std::nullopt));

  // One long request is cut to 8000 characters around the omission marker.
  auto single = discarded_user_context({user_at("u1", std::string(9000, 'q'), 5)}, std::string("/arch/user-context.jsonl"));
  ASSERT_TRUE(single);
  const auto& only = (*single)["messages"][0];
  EXPECT_EQ(only["messageId"], "u1");
  EXPECT_EQ(only["createdAt"], 5);
  EXPECT_EQ(only["omittedChars"], 9000 - (8000 - 17));
  EXPECT_NE(only["text"].get<std::string>().find("[…原文中段省略，见原文档…]"), std::string::npos);
  EXPECT_EQ((*single)["omittedMessages"], 0);
  EXPECT_EQ((*single)["archivePath"], "/arch/user-context.jsonl");

  // With several, the first takes 4000 and the newest others share the rest; an earlier view's entries carry over.
  repos::MessageRecord view = message("v", "system", "view");
  view.source = "compact_view";
  view.provider_data = nlohmann::json{
      {"hadrelUserContext",
       {{"messages", {{{"messageId", "u0"}, {"createdAt", 1}, {"text", "the original ask"}, {"omittedChars", 0}}}},
        {"omittedMessages", 3},
        {"archivePath", "/old/path"}}}};
  std::vector<repos::MessageRecord> discarded{view, user_at("u0", "the original ask", 1)};
  for (int i = 1; i <= 4; ++i) discarded.push_back(user_at("u" + std::to_string(i), std::string(3000, 'a' + i), 10 + i));
  auto many = discarded_user_context(discarded, std::nullopt);
  ASSERT_TRUE(many);
  std::vector<std::string> ids;
  for (const auto& entry : (*many)["messages"]) ids.push_back(entry["messageId"]);
  // u4 and u3 whole (3096 each with their overhead), u2 cut to the 1600 left, u1 out.
  EXPECT_EQ(ids, (std::vector<std::string>{"u0", "u2", "u3", "u4"}));
  EXPECT_EQ((*many)["messages"][1]["omittedChars"], 3000 - (1600 - 17));
  EXPECT_EQ((*many)["messages"][2]["omittedChars"], 0);
  EXPECT_EQ((*many)["omittedMessages"], 5 + 3 - 4);
  EXPECT_EQ((*many)["archivePath"], "/old/path");
}

}  // namespace
}  // namespace hadrel::agent_core
