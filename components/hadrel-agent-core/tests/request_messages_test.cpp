#include <hadrel_agent_core/context/request_messages.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_message_json.hpp>

#include "image_test_support.hpp"
#include "message_builders.hpp"
#include "scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

using namespace test_support;

constexpr std::uint64_t kHuge = (std::uint64_t{1} << 62) - 1;

std::vector<std::uint64_t> estimates_of(const std::vector<repos::MessageRecord>& history) {
  std::vector<std::uint64_t> out;
  for (const auto& m : history) out.push_back(estimate_text_tokens(m.content) + 4);
  return out;
}

RequestMessages build(const std::vector<repos::MessageRecord>& history, std::uint64_t budget = kHuge,
                      const RequestBuildEnv& env = RequestBuildEnv{}, bool images = false) {
  return build_request_messages("SYS", history, estimates_of(history), budget, images, env);
}

std::vector<std::string> roles(const RequestMessages& built) {
  std::vector<std::string> out;
  for (const auto& m : built.messages) out.push_back(m.role);
  return out;
}

std::string canonical(const RequestMessages& built) {
  std::string out;
  for (const auto& m : built.messages) {
    out += llm_message_json(m).value().dump();
    out += content_parts_json(m.content_parts).value().dump();
    out += "\n";
  }
  return out;
}

TEST(RequestMessages, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(kSamePathPlaceholder.size(), 171U);
  EXPECT_EQ(kFailedPlaceholder.size(), 144U);
  EXPECT_EQ(kOldResultPlaceholder.size(), 174U);
  EXPECT_EQ(kMissingResultPlaceholder.size(), 192U);
  EXPECT_EQ(kSkillBodyLaterPlaceholder.size(), 67U);
  EXPECT_EQ(kSkillBodyEarlierPlaceholder.size(), 59U);
  EXPECT_EQ(kSkillNote.size(), 143U);
  EXPECT_EQ(kHistoricalStatusBlock.size(), 489U);
}

TEST(RequestMessages, EmptyHistoryIsTheBareSystemPrompt) {
  auto built = build({});
  ASSERT_EQ(built.messages.size(), 1U);
  EXPECT_EQ(built.messages[0].role, "system");
  EXPECT_EQ(built.messages[0].content, "SYS");
  EXPECT_EQ(built.history + built.old + built.recent, 0U);
  auto one = build({user_message("hi")});
  EXPECT_EQ(one.messages[0].content, "SYS\n\n" + std::string(kHistoricalStatusBlock));
  EXPECT_EQ(one.messages[1].content, "hi");
}

TEST(RequestMessages, SyntheticMessagesAreLeftOut) {
  auto error_notice = assistant_text("运行失败");
  error_notice.source = "run_error:PROVIDER_DOWN";
  auto nudge = user_message("continue");
  nudge.source = "  goal_continuation ";
  auto blank_error = assistant_text("kept");
  blank_error.source = "run_error:  ";
  auto built = build({user_message("hi"), error_notice, nudge, blank_error});
  EXPECT_EQ(built.history, 2U);
  EXPECT_EQ(roles(built), (std::vector<std::string>{"system", "user", "assistant"}));
  EXPECT_EQ(built.messages[2].content, "kept");
}

TEST(RequestMessages, AtLeastEightNewestMessagesAreRecent) {
  std::vector<repos::MessageRecord> five;
  for (int i = 0; i < 5; ++i) five.push_back(user_message(std::string(400, 'a')));
  auto built = build(five, 1);
  EXPECT_EQ(built.old, 0U);
  EXPECT_EQ(built.recent, 5U);

  std::vector<repos::MessageRecord> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(user_message("m" + std::to_string(i)));
  EXPECT_EQ(build(twelve, 1).old, 4U);
  EXPECT_EQ(build(twelve, kHuge).old, 0U);
}

TEST(RequestMessages, PairsCallsWithResultsAndHoldsSystemMessages) {
  auto built = build({user_message("go"), assistant_calls({{"c1", "read_file"}, {"c2", "grep_files"}}),
                      system_message("note"), tool_message("c2", "two"), tool_message("c2", "again"),
                      tool_message("zz", "orphan")});
  ASSERT_EQ(roles(built), (std::vector<std::string>{"system", "user", "assistant", "tool", "tool", "user"}));
  EXPECT_EQ(built.messages[3].tool_call_id, "c1");
  EXPECT_EQ(built.messages[3].content, std::string(kMissingResultPlaceholder));
  EXPECT_FALSE(built.messages[3].is_error);
  EXPECT_EQ(built.messages[4].content, "two");
  EXPECT_EQ(built.messages[5].content, "<hadrel_internal_context source=\"system_event\">\nnote\n</hadrel_internal_context>");
}

TEST(RequestMessages, OldWindowCompressesArgumentsAndDropsBlankReplies) {
  std::vector<repos::MessageRecord> history{user_message("start"),
                                            assistant_calls({{"c1", "write_file", std::string(400, 'x')}}),
                                            tool_message("c1", "ok"), assistant_text("  ")};
  for (int i = 0; i < 8; ++i) history.push_back(user_message("later " + std::to_string(i)));
  auto compressed = build(history, 1);
  EXPECT_EQ(compressed.old, 4U);
  EXPECT_EQ((*compressed.messages[2].tool_calls)[0].arguments, R"j({"_compressed":"write_file (400 chars)"})j");
  EXPECT_EQ((*compressed.messages[2].tool_calls)[0].type, "function");
  EXPECT_EQ(compressed.messages.size(), 1U + 3 + 8);
  auto whole = build(history);
  EXPECT_EQ((*whole.messages[2].tool_calls)[0].arguments, std::string(400, 'x'));
  EXPECT_EQ(whole.messages.size(), 1U + 4 + 8);
}

TEST(RequestMessages, ToolBodiesAreCutToTheirToolLimit) {
  const std::string skill = tool_result_body(std::string(40000, 's'), "use_skill");
  EXPECT_EQ(skill, std::string(31999, 's') + "…" + std::string(kSkillNote));
  const std::string other = tool_result_body(std::string(5000, 'o'), std::nullopt);
  EXPECT_NE(other.find("[中间内容已省略"), std::string::npos);
  EXPECT_LT(other.size(), 2600U);
  const std::string saved = std::string(5000, 'o') + "\n[完整输出已保存] path=/tmp/x";
  EXPECT_EQ(tool_result_body(saved, std::nullopt), saved);
  auto built = build({user_message("go"), tool_message("unknown", std::string(3000, 'q'))});
  EXPECT_EQ(built.messages.size(), 2U);  // an orphan result is dropped by pairing
}

std::vector<repos::MessageRecord> reads_history(const std::string& first, const std::string& second) {
  std::vector<repos::MessageRecord> h{user_message("read twice"),
                                      assistant_calls({{"r1", "read_file", R"({"path":"C:\\a\\b.txt"})"}}),
                                      tool_message("r1", first),
                                      assistant_calls({{"r2", "read_file", R"({"file":" C:/a/b.txt "})"}}),
                                      tool_message("r2", second)};
  for (int i = 0; i < 8; ++i) h.push_back(user_message("pad " + std::to_string(i)));
  return h;
}

TEST(RequestMessages, SamePathReadsKeepOnlyTheLatestIdenticalBody) {
  // The five oldest messages are old (large stored estimates); the list then fits.
  const auto history = reads_history("content", "content");
  std::vector<std::uint64_t> estimates(history.size(), 1);
  for (int i = 0; i < 5; ++i) estimates[static_cast<std::size_t>(i)] = 1000;
  auto same = build_request_messages("SYS", history, estimates, 500, false, RequestBuildEnv{});
  EXPECT_EQ(same.old, 5U);
  EXPECT_EQ(same.messages[3].content, std::string(kSamePathPlaceholder));
  EXPECT_EQ(same.messages[5].content, "content");
  EXPECT_EQ(same.hygiene_collapsed, 1U);
  auto different = build_request_messages("SYS", reads_history("one", "two"), estimates, 500, false, RequestBuildEnv{});
  EXPECT_EQ(different.messages[3].content, "one");
  EXPECT_EQ(different.hygiene_collapsed, 0U);
  EXPECT_EQ(read_fingerprint("a", "x"), std::string("a") + '\0' +
                                            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

TEST(RequestMessages, NewestFailedOldResultIsNeverCollapsed) {
  std::vector<repos::MessageRecord> h{user_message("go"), assistant_calls({{"f1", "bash"}}),
                                      tool_message("f1", std::string(3000, 'e'), true),
                                      assistant_calls({{"f2", "bash"}}), tool_message("f2", std::string(3000, 'f'), true),
                                      assistant_calls({{"ok", "bash"}}), tool_message("ok", std::string(3000, 'k'))};
  for (int i = 0; i < 8; ++i) h.push_back(user_message("pad"));
  auto built = build(h, 1);
  EXPECT_EQ(built.messages[3].content, std::string(kFailedPlaceholder));
  EXPECT_EQ(built.messages[5].content, std::string(3000, 'f'));
  EXPECT_EQ(built.messages[7].content, std::string(kOldResultPlaceholder));
}

TEST(RequestMessages, RepeatedSkillBodyIsReplacedByTheLaterNotice) {
  const std::string body = "[hadrel-skill-body:office:v1]\nsteps\n[hadrel-skill-body-end]";
  auto built = build({user_message("go"), assistant_calls({{"s1", "use_skill", R"({"name":"office"})"}}),
                      tool_message("s1", body), assistant_calls({{"s2", "use_skill", R"({"name":"office"})"}}),
                      tool_message("s2", body)});
  EXPECT_EQ(built.messages[3].content, std::string(kSkillBodyLaterPlaceholder));
  EXPECT_EQ(built.messages[5].content, body);

  struct KeepFirst : RequestBuildEnv {
    bool keep_first_skill_body() const override { return true; }
  } keep_first;
  auto first = build({user_message("go"), assistant_calls({{"s1", "use_skill", R"({"name":"office"})"}}),
                      tool_message("s1", body), assistant_calls({{"s2", "use_skill", R"({"name":"office"})"}}),
                      tool_message("s2", body)},
                     kHuge, keep_first);
  EXPECT_EQ(first.messages[3].content, body);
  EXPECT_EQ(first.messages[5].content, std::string(kSkillBodyEarlierPlaceholder));
}

TEST(RequestMessages, StatisticsCountToolTokensBeforeTheNewestUserMessage) {
  auto built = build({user_message("a"), assistant_calls({{"c", "bash"}}), tool_message("c", std::string(35, 'x')),
                      user_message("b"), assistant_calls({{"d", "bash"}}), tool_message("d", std::string(70, 'y'))});
  EXPECT_EQ(built.history_tool_tokens, 30U);
  EXPECT_EQ(built.prev_turn_tool_tokens, 10U);
  std::uint64_t sum = 0;
  for (const auto& m : built.messages) sum += estimate_llm_message_tokens(m);
  EXPECT_EQ(built.projected_tokens, sum);
  EXPECT_EQ(built.projected, built.messages.size());

  // Content estimates handed in give the same sums; a list of another length is not trusted.
  const std::vector<repos::MessageRecord> history = {user_message("a"), assistant_calls({{"c", "bash"}}),
                                                     tool_message("c", std::string(35, 'x')), user_message("b"),
                                                     assistant_calls({{"d", "bash"}}), tool_message("d", std::string(70, 'y'))};
  std::vector<std::uint64_t> content;
  for (const auto& m : history) content.push_back(estimate_text_tokens(m.content));
  for (const auto& estimates : {content, std::vector<std::uint64_t>(content.begin(), content.end() - 1)}) {
    auto reused = build_request_messages("SYS", history, estimates, kHuge, false, RequestBuildEnv{}, true);
    EXPECT_EQ(reused.history_tool_tokens, 30U);
    EXPECT_EQ(reused.prev_turn_tool_tokens, 10U);
  }
}

TEST(RequestMessages, HandedInContentEstimatesChangeNothing) {
  const std::string skill = "[hadrel-skill-body:office:v1]\nsteps\n[hadrel-skill-body-end]";
  std::vector<repos::MessageRecord> padded_failures{
      user_message("go"), assistant_calls({{"f1", "bash"}}), tool_message("f1", std::string(3000, 'e'), true),
      assistant_calls({{"f2", "bash"}}), tool_message("f2", std::string(3000, 'f'), true),
      assistant_calls({{"ok", "bash", std::string(400, 'a')}}), tool_message("ok", std::string(3000, 'k'))};
  for (int i = 0; i < 8; ++i) padded_failures.push_back(user_message("pad"));
  struct Case {
    std::string name;
    std::vector<repos::MessageRecord> history;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {"pairing",
       {user_message("go"), assistant_calls({{"c1", "bash"}, {"c2", "bash"}, {"c1", "bash"}}), tool_message("zz", "orphan"),
        tool_message("c2", "two"), system_message("held"), tool_message("c2", "again"), assistant_text("done")},
       kHuge},
      {"cut bodies",
       {user_message("go"), assistant_calls({{"b", "bash"}, {"s", "use_skill", R"({"name":"x"})"}}),
        tool_message("b", std::string(12000, 'b') + "中"), tool_message("s", std::string(40000, 's')),
        assistant_calls({{"v", "bash"}}), tool_message("v", std::string(11000, 'v') + "\n[完整输出已保存] path=/tmp/v")},
       kHuge},
      {"collapsed to the budget", padded_failures, 1},
      {"same path reads", reads_history("content", "content"), 1},
      {"repeated skill body",
       {user_message("go"), assistant_calls({{"s1", "use_skill", R"({"name":"office"})"}}), tool_message("s1", skill),
        assistant_calls({{"s2", "use_skill", R"({"name":"office"})"}}), tool_message("s2", skill)},
       kHuge},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> content;
    for (const auto& m : c.history) content.push_back(estimate_text_tokens(m.content));
    const auto counted = build_request_messages("SYS", c.history, content, c.budget, false, RequestBuildEnv{}, false);
    const auto reused = build_request_messages("SYS", c.history, content, c.budget, false, RequestBuildEnv{}, true);
    EXPECT_EQ(canonical(reused), canonical(counted)) << c.name;
    std::uint64_t sum = 0;
    for (const auto& m : counted.messages) sum += estimate_llm_message_tokens(m);
    EXPECT_EQ(counted.projected_tokens, sum) << c.name;
    EXPECT_EQ(reused.projected_tokens, sum) << c.name;
    EXPECT_EQ(reused.hygiene_collapsed, counted.hygiene_collapsed) << c.name;
    EXPECT_EQ(reused.history_tool_tokens, counted.history_tool_tokens) << c.name;
  }
}

TEST(RequestMessages, RepeatedCallIdsAreAnsweredOnce) {
  auto built = build({user_message("go"), assistant_calls({{"c1", "bash"}, {"c2", "bash"}, {"c1", "bash"}}),
                      tool_message("c2", "two"), tool_message("c1", "one")});
  ASSERT_EQ(roles(built), (std::vector<std::string>{"system", "user", "assistant", "tool", "tool"}));
  EXPECT_EQ(built.messages[3].content, "one");
  EXPECT_EQ(built.messages[4].content, "two");
}

TEST(RequestMessages, EstimateCountsContentExtrasCallsAndParts) {
  llm::LlmMessage m;
  m.content = std::string(7, 'a');
  m.extras = nlohmann::json{{"k", 1}};
  m.tool_calls = std::vector<llm::LlmMessageToolCall>{new_llm_tool_call("i", "n", std::string(7, 'b'))};
  m.content_parts = {llm::LlmContentPart::text(std::string(7, 'c')), llm::LlmContentPart::image_url("data:")};
  EXPECT_EQ(estimate_llm_message_tokens(m), 2U + 4 + estimate_text_tokens(R"({"k":1})") + 2 + 10 + 2 + 1024);
}

struct ImageEnv : RequestBuildEnv {
  bool limits = false;
  bool has_request_limits() const override { return limits; }
};

TEST(RequestMessages, ImagePlansLoadAttachedImagesOfTheRecentWindow) {
  const auto dir = make_scratch_dir("request-images");
  const std::string png = make_noisy_gradient_png(60, 40, 0);
  std::vector<repos::Attachment> attachments;
  for (int i = 0; i < 6; ++i) {
    const auto path = dir / ("img" + std::to_string(i) + ".png");
    std::ofstream(path, std::ios::binary) << png;
    attachments.push_back(repos::Attachment{path.string(), "img.png", "image", static_cast<std::int64_t>(png.size()), std::nullopt});
  }
  attachments.push_back(repos::Attachment{(dir / "notes.txt").string(), "notes.txt", "text", 10, std::nullopt});
  auto message = user_message("look", "m1");
  message.attachments = attachments;

  auto built = build({message}, kHuge, RequestBuildEnv{}, true);
  const auto& sent = built.messages[1];
  ASSERT_EQ(sent.content_parts.size(), 4U);
  const auto& url = std::get<llm::LlmContentPart::ImageUrl>(sent.content_parts[0].value);
  EXPECT_TRUE(url.url.starts_with("data:image/png;base64,"));
  EXPECT_EQ(url.detail, "auto");
  EXPECT_NE(sent.content->find(R"("omitted":[{"attachmentIndex":5,"reason":"image_limit"},{"attachmentIndex":6,"reason":"image_limit"}])"),
            std::string::npos);
  EXPECT_NE(sent.content->find("[图片分批 / image batches]"), std::string::npos);
  EXPECT_NE(sent.content->find("【用户附件】"), std::string::npos);

  ImageEnv limited;
  limited.limits = true;
  EXPECT_EQ(build({message}, kHuge, limited, true).messages[1].content_parts.size(), 6U);
  EXPECT_TRUE(build({message}, kHuge, RequestBuildEnv{}, false).messages[1].content_parts.empty());
  std::filesystem::remove_all(dir);
}

TEST(RequestMessages, SameHistoryGivesTheSameMessagesByteForByte) {
  const auto dir = make_scratch_dir("request-determinism");
  const std::string png = make_noisy_gradient_png(50, 50, 3);
  std::ofstream(dir / "a.png", std::ios::binary) << png;
  auto with_image = user_message("see", "m0");
  with_image.attachments = std::vector<repos::Attachment>{
      repos::Attachment{(dir / "a.png").string(), "a.png", "image", static_cast<std::int64_t>(png.size()), std::nullopt}};
  with_image.run_hints = repos::RunHints{};
  with_image.run_hints->preferred_mcp_servers = {"notion"};
  std::vector<repos::MessageRecord> history{with_image};
  for (int i = 0; i < 6; ++i) {
    history.push_back(assistant_calls({{"r" + std::to_string(i), "read_file", R"({"path":"/a.txt"})"}}));
    history.push_back(tool_message("r" + std::to_string(i), std::string(2000 + i, 'r')));
  }
  history.push_back(system_message("event"));
  history.push_back(user_message("now"));
  const auto first = build_request_messages("SYS", history, estimates_of(history), 3000, true, RequestBuildEnv{});
  const auto second = build_request_messages("SYS", history, estimates_of(history), 3000, true, RequestBuildEnv{});
  EXPECT_GT(first.old, 0U);
  EXPECT_EQ(canonical(first), canonical(second));
  EXPECT_EQ(first.hygiene_collapsed, second.hygiene_collapsed);
  std::filesystem::remove_all(dir);
}

TEST(RequestMessages, ShortensLongOldUserTexts) {
  EXPECT_EQ(shorten_long_user_text("short"), "short");
  const std::string long_text = std::string(4800, 'h') + std::string(2000, 'm') + std::string(1600, 't');
  EXPECT_EQ(shorten_long_user_text(long_text), std::string(4800, 'h') + "…[中间省略约 2000 字符]…" + std::string(1600, 't'));
}

}  // namespace
}  // namespace hadrel::agent_core
