#include <hadrel_lib/agent/setup/knowledge_binding.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace hadrel::app::agent_setup {
namespace {

class FakeWorkspace final : public KnowledgeWorkspace {
 public:
  std::string directory() const override { return "/kw/p1"; }
  std::expected<std::uint64_t, KnowledgeError> read_retrieval_policy_revision() override {
    if (revision_error) return std::unexpected(*revision_error);
    return revision;
  }
  std::expected<std::optional<KnowledgeSource>, KnowledgeError> load_source(std::string_view id) override {
    ++source_loads;
    if (auto it = sources.find(std::string(id)); it != sources.end()) return it->second;
    if (id.starts_with("s")) return KnowledgeSource{std::string(id), {}};  // every "s..." id exists
    return std::optional<KnowledgeSource>{};
  }
  std::expected<nlohmann::json, KnowledgeError> library_read(const nlohmann::json& arguments) override {
    last_library_arguments = arguments;
    return nlohmann::json{{"collections", nlohmann::json::array({{{"id", "c1"}}})}};
  }

  std::uint64_t revision = 7;
  std::optional<KnowledgeError> revision_error;
  std::map<std::string, std::optional<KnowledgeSource>> sources;
  nlohmann::json last_library_arguments;
  int source_loads = 0;
};

class FakeKnowledgePort final : public KnowledgeBindingPort {
 public:
  std::expected<std::string, KnowledgeError> resolve_knowledge_root(std::string_view project_id) override {
    if (project_id == "bad") return std::unexpected(KnowledgeError{"INVALID_ARGUMENT", "invalid projectId", std::nullopt});
    return "/kw/" + std::string(project_id);
  }
  std::expected<std::shared_ptr<KnowledgeWorkspace>, KnowledgeError> open_workspace(std::string_view) override {
    if (open_error) return std::unexpected(*open_error);
    return workspace;
  }
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::optional<KnowledgeError> open_error;
};

std::string failure_message(const std::expected<std::optional<KnowledgeBinding>, KnowledgeBindingFailure>& bound) {
  if (bound) return "";
  return knowledge_failure_to_exit(bound.error()).message;
}

std::string ids_json(std::size_t n) {
  nlohmann::json ids = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) ids.push_back("s" + std::to_string(i));
  return nlohmann::json{{"sourceIds", ids}}.dump();
}

TEST(SceneContext, PairsSkipModeAndLinesWithoutColonAndTrimLineEnds) {
  const auto pairs = parse_scene_context("mode: ask\r\nno colon here\n key : a:b \r\nentry:knowledge\n");
  EXPECT_EQ(pairs, (std::vector<ScenePair>{{"key", "a:b"}, {"entry", "knowledge"}}));
}

TEST(RunScopeText, ObjectAndArrayFormsAndRefusals) {
  EXPECT_EQ(parse_run_scope(R"({"sourceIds":["a"],"collectionId":"c"})"),
            (RunScope{std::vector<std::string>{"a"}, std::string("c")}));
  EXPECT_EQ(parse_run_scope(R"([null,"c"])"), (RunScope{std::nullopt, std::string("c")}));
  EXPECT_EQ(parse_run_scope(R"({"sourceIds":[]})"), (RunScope{std::vector<std::string>{}, std::nullopt}));
  for (const char* bad : {R"({"sourceIds":["a"],"other":1})", R"({"collectionId":"a","collectionId":"b"})",
                          R"({"sourceIds":"a"})", R"(["a"])", "not json"}) {
    EXPECT_EQ(parse_run_scope(bad), std::nullopt) << bad;
  }
}

struct BindingCase {
  std::string name;
  std::string scene;
  std::optional<std::string> scene_id;
  std::string message;  // the loop exit's message; empty: bound or unbound without failure
};

TEST(KnowledgeBinding, FailuresCarryTheirFixedTexts) {
  const std::vector<BindingCase> cases = {
      {"empty project", "knowledgeWorkspaceProjectId: ", std::nullopt,
       R"({"code":"INVALID_ARGUMENT","message":"knowledgeWorkspaceProjectId must occur once with a nonempty project ID"})"},
      {"project twice", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceProjectId: p1", std::nullopt,
       R"({"code":"INVALID_ARGUMENT","message":"knowledgeWorkspaceProjectId must occur once with a nonempty project ID"})"},
      {"scope without project", "projectId: p1\nknowledgeWorkspaceScope: {\"collectionId\":\"c1\"}",
       std::string("hadrel_knowledge"), "INVALID_ARGUMENT: strict scope requires explicit knowledgeWorkspaceProjectId"},
      {"scope twice", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"collectionId\":\"c1\"}\nknowledgeWorkspaceScope: {\"collectionId\":\"c1\"}",
       std::nullopt, "INVALID_ARGUMENT: knowledgeWorkspaceScope must occur once"},
      {"invalid scope", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"x\":1}", std::nullopt,
       "INVALID_ARGUMENT: invalid knowledgeWorkspaceScope"},
      {"empty scope", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {}", std::nullopt,
       "INVALID_ARGUMENT: scope needs sourceIds or collectionId"},
      {"too many sources", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: " + ids_json(1001), std::nullopt,
       "INVALID_ARGUMENT: scope sourceIds must be unique and bounded"},
      {"repeated source", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"sourceIds\":[\"s1\",\"s1\"]}",
       std::nullopt, "INVALID_ARGUMENT: scope sourceIds must be unique and bounded"},
      {"missing source", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"sourceIds\":[\"x1\"]}",
       std::nullopt, R"({"code":"NOT_FOUND","message":"source not found: x1"})"},
      {"source outside collection",
       "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"sourceIds\":[\"s1\"],\"collectionId\":\"c1\"}",
       std::nullopt, "SCOPE_DENIED: source outside selected scope"},
      {"unknown collection", "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"collectionId\":\"c9\"}",
       std::nullopt, "SCOPE_DENIED: collection unavailable"},
      {"revision unbound", "knowledgeWorkspacePolicyRevision: 7", std::nullopt,
       "SCOPE_DENIED: knowledge policy requires a bound library"},
      {"unresolvable project", "knowledgeWorkspaceProjectId: bad", std::nullopt,
       R"({"code":"INVALID_ARGUMENT","message":"invalid projectId"})"},
  };
  for (const auto& c : cases) {
    FakeKnowledgePort port;
    EXPECT_EQ(failure_message(bind_run_knowledge(c.scene, c.scene_id, &port)), c.message) << c.name;
  }
}

TEST(KnowledgeBinding, PolicyRevisionsMatchAsUnsignedNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+7", ""}, {"007", ""}, {"7", ""},
      {"7a", "POLICY_CHANGED: prepared knowledge context is no longer authorized"},
      {"-7", "POLICY_CHANGED: prepared knowledge context is no longer authorized"},
      {"", "POLICY_CHANGED: prepared knowledge context is no longer authorized"},
  };
  for (const auto& [value, message] : cases) {
    FakeKnowledgePort port;
    const auto bound =
        bind_run_knowledge("knowledgeWorkspaceProjectId: p1\nknowledgeWorkspacePolicyRevision: " + value, std::nullopt, &port);
    EXPECT_EQ(failure_message(bound), message) << value;
    if (message.empty()) {
      ASSERT_TRUE(bound && *bound);
      EXPECT_EQ((*bound)->workspace->directory(), "/kw/p1");
    }
  }
  FakeKnowledgePort port;
  const auto changed =
      bind_run_knowledge("knowledgeWorkspaceProjectId: p1\nknowledgeWorkspacePolicyRevision: 8", std::nullopt, &port);
  ASSERT_FALSE(changed);
  const LoopExit exit = knowledge_failure_to_exit(changed.error());
  EXPECT_EQ(exit.kind, LoopExit::Kind::failed_error);
  EXPECT_EQ(exit.code, "POLICY_CHANGED");
  EXPECT_EQ(exit.error_kind, "policy_changed");
  EXPECT_EQ(exit.detail, "prepared knowledge context is no longer authorized");
}

TEST(KnowledgeBinding, StorageFailureIsAFullErrorWithTheStoreDetail) {
  FakeKnowledgePort port;
  port.open_error = KnowledgeError{"STORAGE_ERROR", "disk I/O error", std::string("sqlite")};
  const auto bound = bind_run_knowledge("knowledgeWorkspaceProjectId: p1", std::nullopt, &port);
  ASSERT_FALSE(bound);
  const LoopExit exit = knowledge_failure_to_exit(bound.error());
  EXPECT_EQ(exit.code, "KNOWLEDGE_STORAGE_ERROR");
  EXPECT_EQ(exit.error_kind, "knowledge_storage");
  EXPECT_EQ(exit.message,
            "This task could not read the bound knowledge library. Check whether the library opens in the knowledge "
            "workspace and keep its files for troubleshooting.");
  EXPECT_EQ(nlohmann::json::parse(*exit.detail),
            (nlohmann::json{{"code", "STORAGE_ERROR"}, {"message", "disk I/O error"}, {"storageKind", "sqlite"},
                            {"operation", "open_library"}}));
}

TEST(KnowledgeBinding, ScopesBindWithTheirValidatedSources) {
  FakeKnowledgePort port;
  auto bound = bind_run_knowledge("knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: " + ids_json(1000),
                                  std::nullopt, &port);
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->sources.size(), 1000u);

  port.workspace->sources["s1"] = KnowledgeSource{"s1", {"c1"}};
  bound = bind_run_knowledge(
      "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"sourceIds\":[\"s1\"],\"collectionId\":\"c1\"}",
      std::nullopt, &port);
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ(port.workspace->last_library_arguments,
            (nlohmann::json{{"sourceLimit", 0}, {"pageLimit", 0}, {"jobLimit", 0}, {"activityLimit", 0}}));

  bound = bind_run_knowledge("knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"sourceIds\":[]}",
                             std::nullopt, &port);
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->scope, (RunScope{std::vector<std::string>{}, std::nullopt}));
}

TEST(KnowledgeBinding, SceneKeysBindOnlyWhenTheirLibraryResolves) {
  FakeKnowledgePort port;
  auto bound = bind_run_knowledge("projectId: p2\nlibraryId: l1", std::string("hadrel_knowledge"), &port);
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->project_id, "p2");
  bound = bind_run_knowledge("projectId: p2\nlibraryId: l1", std::string("other"), &port);
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->project_id, "l1");
  bound = bind_run_knowledge("libraryId: bad", std::nullopt, &port);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(*bound);
  // An explicit project always wins over the scene's keys.
  bound = bind_run_knowledge("projectId: p2\nknowledgeWorkspaceProjectId: p3", std::string("hadrel_knowledge"), &port);
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->project_id, "p3");
}

TEST(KnowledgeBinding, WithoutAKnowledgeWorkspaceOnlyAnExplicitProjectFails) {
  auto unbound = bind_run_knowledge("libraryId: l1\nentry: knowledge", std::nullopt, nullptr);
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(*unbound);
  const auto refused = bind_run_knowledge("knowledgeWorkspaceProjectId: p1", std::nullopt, nullptr);
  EXPECT_EQ(failure_message(refused), "NOT_AVAILABLE_IN_BUILD: the knowledge workspace is not available in this build");
}

TEST(KnowledgeSection, ScopedRunsGetAccessGuidanceAndTheAssistantSceneItsSection) {
  KnowledgeBinding binding;
  binding.project_id = "p1";
  binding.scope = RunScope{std::vector<std::string>{"s1"}, std::nullopt};
  auto texts = knowledge_section_texts(binding, std::string("entry: knowledge"));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "knowledgeWorkspaceProjectId: p1\nknowledgeWorkspaceScope: {\"sourceIds\":[\"s1\"],\"collectionId\":null}");
  EXPECT_TRUE(texts[1].starts_with("knowledgeWorkspaceAccess: scopedReadOnly"));
  EXPECT_NE(texts[1].find(R"({"action":"source_discovery","args":{"query":"交付清单.csv","limit":5}})"), std::string::npos);
  EXPECT_NE(texts[1].find(R"({"maxBytes":1048576,"maxRows":10000,"maxMillis":5000,"maxOutputRows":10,"maxOutputBytes":16384})"),
            std::string::npos);
  EXPECT_TRUE(texts[2].starts_with("【知识库助手场景】"));
  EXPECT_TRUE(texts[3].starts_with("【可用资料范围】已验证绑定知识工作台projectId=p1"));

  binding.scope.reset();
  texts = knowledge_section_texts(binding, std::nullopt);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "knowledgeWorkspaceProjectId: p1");
  EXPECT_TRUE(texts[1].starts_with("当前已绑定核心知识工作台。"));
  EXPECT_NE(texts[1].find("sourceLimit=20, pageLimit=20, jobLimit=0, activityLimit=0, includeCapacity=false"),
            std::string::npos);
}

}  // namespace
}  // namespace hadrel::app::agent_setup
