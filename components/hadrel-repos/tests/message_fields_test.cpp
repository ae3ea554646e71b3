#include <hadrel_repos/message_documents.hpp>
#include <hadrel_repos/message_fields.hpp>

#include <gtest/gtest.h>

namespace hadrel::repos {
namespace message_fields_test {

TEST(MessageFields, ToolCallsEncodeWithProviderDataFirstOnlyWhenPresent) {
  ToolCall plain{.id = "c1", .name = "read", .arguments = R"({"p":1})"};
  ToolCall with_data = plain;
  with_data.provider_data = nlohmann::json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  struct Case {
    std::vector<ToolCall> calls;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{plain}, R"([{"id":"c1","name":"read","arguments":"{\"p\":1}"}])"},
      {{with_data, plain},
       R"([{"providerData":{"a":{"b":null,"y":true},"z":1},"id":"c1","name":"read","arguments":"{\"p\":1}"},)"
       R"({"id":"c1","name":"read","arguments":"{\"p\":1}"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_tool_calls_json(c.calls), c.expected);
}

TEST(MessageFields, AttachmentsEncodeOriginalPathOnlyWhenPresent) {
  Attachment a{.path = "/w/a.png", .name = "a.png", .kind = "image", .size = -1};
  Attachment b{.path = "/w/b.pdf", .name = "报告.pdf", .kind = "file", .size = 5000000000, .original_path = "/o/b.pdf"};
  EXPECT_EQ(encode_attachments_json({}), "[]");
  EXPECT_EQ(encode_attachments_json({a, b}),
            R"([{"path":"/w/a.png","name":"a.png","kind":"image","size":-1},)"
            R"({"path":"/w/b.pdf","name":"报告.pdf","kind":"file","size":5000000000,"originalPath":"/o/b.pdf"}])");
}

TEST(MessageFields, EmptyRunHintsStartWithPreferredSkillsAndNullTemplate) {
  EXPECT_EQ(encode_run_hints_json(RunHints{}),
            R"({"preferredSkills":[],"preferredMcpServers":[],"preferredSuites":[],"preferredSuiteCommands":[],)"
            R"("workflowTemplate":null,"resume":false,"officeShortPath":false,"reportViz":false,"plainTextOk":false})");
}

RunHints full_hints() {
  RunHints h;
  h.showcase = ShowcaseRunRequest{
      .reference = {.showcase_id = "s", .version_id = "v", .manifest_sha256 = "m", .snapshot_sha256 = "n",
                    .example_id = "e"},
      .inputs = {{"zeta", 1}, {"alpha", nlohmann::json::array({"x"})}}};
  h.requires_vision = true;
  h.preferred_skills = {"pdf"};
  h.preferred_suite_commands = {RunSuiteCommand{.suite_id = "su",
                                                .command_id = "co",
                                                .suite_name = "Suite",
                                                .command_title = "Cmd",
                                                .slash = "/c",
                                                .prompt = "p",
                                                .recommended_mode = "work",
                                                .requires_plan = true,
                                                .preferred_artifacts = {"docx"}}};
  h.workflow_template = RunWorkflowTemplate{.id = "w", .title = "T"};
  h.resume = true;
  h.search_budget = 4294967295u;
  h.search_mode = SearchMode::docs;
  h.search_recency = types::SearchRecency::week;
  h.plain_text_ok = true;
  h.planning_policy = types::PlanningPolicy::auto_;
  h.planning_depth_hint = types::PlanningDepth::deep;
  h.browser_surface = BrowserSurface::chrome;
  return h;
}

TEST(MessageFields, FullRunHintsEncodeEveryMemberInStoredOrder) {
  EXPECT_EQ(encode_run_hints_json(full_hints()),
            R"({"showcase":{"reference":{"showcaseId":"s","versionId":"v","manifestSha256":"m",)"
            R"("snapshotSha256":"n","exampleId":"e","variantId":null},"inputs":{"alpha":["x"],"zeta":1}},)"
            R"("requiresVision":true,"preferredSkills":["pdf"],"preferredMcpServers":[],"preferredSuites":[],)"
            R"("preferredSuiteCommands":[{"suiteId":"su","commandId":"co","suiteName":"Suite","commandTitle":"Cmd",)"
            R"("slash":"/c","prompt":"p","outputGuide":null,"artifactHint":null,"recommendedMode":"work",)"
            R"("requiresPlan":true,"preferredArtifacts":["docx"],"requiredMcpCapabilities":[],)"
            R"("citationPolicy":null,"disclaimerPolicy":null}],"workflowTemplate":{"id":"w","title":"T","kind":null},)"
            R"("resume":true,"officeShortPath":false,"searchBudget":4294967295,"searchMode":"docs",)"
            R"("searchRecency":"week","reportViz":false,"plainTextOk":true,"planningPolicy":"auto",)"
            R"("planningDepthHint":"deep","browserSurface":"chrome"})");
}

TEST(MessageFields, InvalidUtf8IsReplacedNotThrown) {
  ToolCall call{.id = "c", .name = "n", .arguments = std::string("a\xff", 2)};
  EXPECT_EQ(encode_tool_calls_json({call}), "[{\"id\":\"c\",\"name\":\"n\",\"arguments\":\"a\xef\xbf\xbd\"}]");
}

TEST(MessageDocuments, RunHintsRoundTripThroughTheirStoredText) {
  const RunHints h = full_hints();
  EXPECT_EQ(decode_run_hints_json(encode_run_hints_json(h)), h);
  EXPECT_EQ(decode_run_hints_json(encode_run_hints_json(RunHints{})), RunHints{});
}

TEST(MessageDocuments, RunHintsDecodeToAbsentInsteadOfFailing) {
  const std::optional<std::string_view> cases[] = {
      std::nullopt, "", "not json", "[1,2]", R"({"resume":"yes"})", R"({"searchMode":"web"})",
      R"({"searchBudget":-1})",
  };
  for (const auto& text : cases) EXPECT_FALSE(decode_run_hints_json(text)) << text.value_or("<absent>");
  // Members it does not define are ignored; missing lists and flags read empty and false.
  auto hints = decode_run_hints_json(R"({"future":1,"resume":true})");
  ASSERT_TRUE(hints);
  EXPECT_TRUE(hints->resume);
  EXPECT_TRUE(hints->preferred_skills.empty());
}

TEST(MessageDocuments, ToolCallsAndAttachmentsReadTheirStoredForm) {
  auto calls = nlohmann::json::parse(R"([{"providerData":{"k":[1]},"id":"c","name":"n","arguments":"{}","x":0}])")
                   .get<std::vector<ToolCall>>();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].provider_data, (nlohmann::json{{"k", {1}}}));
  EXPECT_EQ(calls[0].arguments, "{}");
  auto attachment = nlohmann::json::parse(R"({"path":"p","name":"n","kind":"k","size":3,"originalPath":null})")
                        .get<Attachment>();
  EXPECT_EQ(attachment, (Attachment{.path = "p", .name = "n", .kind = "k", .size = 3}));
  EXPECT_THROW((void)nlohmann::json::parse(R"({"path":"p","name":"n","kind":"k"})").get<Attachment>(),
               nlohmann::json::exception);
  EXPECT_THROW((void)nlohmann::json::parse(R"({"id":"c","name":"n"})").get<ToolCall>(), nlohmann::json::exception);
}

}  // namespace message_fields_test
}  // namespace hadrel::repos
