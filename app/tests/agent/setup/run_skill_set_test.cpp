#include <hadrel_lib/agent/setup/run_skill_set.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace hadrel::app::agent_setup {
namespace {

namespace fs = std::filesystem;

class FakeSkillSet final : public RunSkillSet {
 public:
  explicit FakeSkillSet(SkillSetConfig config) : config(std::move(config)) {}
  void insert_installed(const SkillCatalogEntry& entry) override {
    std::lock_guard lock(mutex_);
    skills.push_back({entry.source == "learned", entry, digests.count(entry.id) ? std::optional(digests.at(entry.id)) : std::nullopt});
  }
  void insert_plugin(const PluginSkill& skill) override {
    std::lock_guard lock(mutex_);
    skills.push_back({false, skill.entry, std::nullopt});
  }
  std::optional<ResolvedSkill> lookup(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    if (id.starts_with("/skill:")) id.remove_prefix(7);
    for (const auto& s : skills) {
      if (s.entry.id == id) return s;
    }
    return std::nullopt;
  }
  void set_unavailable(const std::map<std::string, std::string>& map) override { unavailable = map; }

  SkillSetConfig config;
  std::vector<ResolvedSkill> skills;
  std::map<std::string, std::string> digests;
  std::map<std::string, std::string> unavailable;

 private:
  mutable std::mutex mutex_;
};

class FakeSkillPort final : public RunSkillPort {
 public:
  std::vector<SkillCatalogEntry> load_skill_catalog(const fs::path&, std::string_view scope) override {
    ++catalogue_reads;
    seen_scope = std::string(scope);
    return catalogue;
  }
  std::shared_ptr<RunSkillSet> create_skill_set(const SkillSetConfig& config) override {
    created = std::make_shared<FakeSkillSet>(config);
    created->digests = digests;
    return created;
  }
  tools_core::ToolHandle use_skill_tool(std::string_view, std::uint64_t, std::shared_ptr<RunSkillSet>) override {
    return nullptr;
  }
  std::vector<SkillCatalogEntry> catalogue;
  std::map<std::string, std::string> digests;
  std::shared_ptr<FakeSkillSet> created;
  int catalogue_reads = 0;
  std::string seen_scope;
};

SkillCatalogEntry skill_entry(std::string id, std::string path, std::optional<std::string> version = std::nullopt,
                        std::string source = "installed") {
  return SkillCatalogEntry{id, id, std::move(path), std::move(version), std::move(source)};
}

TEST(SkillSetFigures, BudgetAndDiagnosticLines) {
  EXPECT_EQ(skill_catalogue_budget(12000), 2400u);
  EXPECT_EQ(skill_catalogue_budget(64000), 6000u);
  EXPECT_EQ(plugin_diagnostic_line({"workspace", "WORKSPACE_UNAVAILABLE", "gone"}), "- workspace [WORKSPACE_UNAVAILABLE] gone");
}

TEST(SkillSetFigures, BoundEntriesComeFirstAndReplaceTheirCatalogueIds) {
  RequiredSkillBindings bindings{{skill_entry("b", "/s/b/SKILL.md", "2")}, {}};
  const auto list = skill_entry_list(bindings, {skill_entry("a", "/s/a/SKILL.md"), skill_entry("b", "/other/SKILL.md")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].file_path, "/s/b/SKILL.md");
  EXPECT_EQ(list[1].id, "a");
}

TEST(SkillSetFigures, MissingPackagesFolderResolvesThroughItsDeepestAncestor) {
  const fs::path base = fs::temp_directory_path() / ("skill-roots-" + std::to_string(::getpid()));
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  const auto roots = excluded_skill_roots(base / "link" / "plugins" / "packages");
  EXPECT_EQ(roots.absolute, base / "link" / "plugins" / "packages");
  EXPECT_EQ(roots.canonical, fs::canonical(base / "real") / "plugins" / "packages");
  EXPECT_TRUE(under_excluded_root((base / "real" / "plugins" / "packages" / "p1" / "SKILL.md").string(), roots));
  EXPECT_TRUE(under_excluded_root((base / "link" / "plugins" / "packages" / "p1" / "SKILL.md").string(), roots));
  EXPECT_FALSE(under_excluded_root((base / "real" / "skills" / "SKILL.md").string(), roots));
  fs::remove_all(base);
}

class RunSkillSetTest : public ::testing::Test {
 protected:
  std::shared_ptr<RunSkillSet> build(const RequiredSkillBindings* bindings = nullptr,
                                     std::shared_ptr<PluginRuntimeSnapshot> plugins = nullptr) {
    return run_skill_set(&port_, slot_, SkillSetInput{"/skills", "project:p1", 12000, plugins, bindings});
  }
  FakeSkillPort port_;
  std::shared_ptr<RunSkillSet> slot_;
};

TEST_F(RunSkillSetTest, TheFirstSetOfARunIsReusedAndItsBindingsCheckedAgain) {
  port_.catalogue = {skill_entry("a", "/s/a/SKILL.md")};
  auto plugins = std::make_shared<PluginRuntimeSnapshot>();
  plugins->diagnostics.push_back({"workspace", "WORKSPACE_UNAVAILABLE", "gone"});
  plugins->packages_dir = "/data/plugins/packages";
  plugins->skills = std::vector<PluginSkill>{{"p1", skill_entry("ps", "/data/plugins/packages/p1/SKILL.md")}};
  auto first = build(nullptr, plugins);
  EXPECT_EQ(port_.seen_scope, "project:p1");
  EXPECT_EQ(port_.created->config.catalogue_budget, 2400u);
  EXPECT_EQ(port_.created->config.diagnostic_lines, (std::vector<std::string>{"- workspace [WORKSPACE_UNAVAILABLE] gone"}));
  EXPECT_EQ(port_.created->skills.size(), 2u);
  auto second = build();
  EXPECT_EQ(first, second);
  EXPECT_EQ(port_.catalogue_reads, 1);
}

TEST_F(RunSkillSetTest, BindingChecksRefuseWhatTheSetCannotHonour) {
  struct Case {
    std::string name;
    SkillCatalogEntry catalogued;   // what the catalogue holds under the bound id
    SkillCatalogEntry bound;
    std::optional<std::string> digest_in_set;
    std::optional<std::string> digest_bound;
    std::optional<std::string> failure;
    std::string lookup_id = "k";
  };
  const std::vector<Case> cases = {
      {"same", skill_entry("k", "/s/k/SKILL.md", "1"), skill_entry("k", "/s/k/SKILL.md", "1"), "d", "d", std::nullopt},
      {"both without version", skill_entry("k", "/s/k/SKILL.md"), skill_entry("k", "/s/k/SKILL.md"), std::nullopt, std::nullopt,
       std::nullopt},
      {"prefixed id", skill_entry("k", "/s/k/SKILL.md"), skill_entry("/skill:k", "/s/k/SKILL.md"), std::nullopt, std::nullopt,
       std::nullopt},
      {"learned", skill_entry("k", "/s/k/SKILL.md", std::nullopt, "learned"), skill_entry("k", "/s/k/SKILL.md"), std::nullopt,
       std::nullopt, std::string(kSkillBindingMismatch)},
      {"version on one side", skill_entry("k", "/s/k/SKILL.md", "1"), skill_entry("k", "/s/k/SKILL.md"), std::nullopt, std::nullopt,
       std::string(kSkillBindingMismatch)},
      {"digest differs", skill_entry("k", "/s/k/SKILL.md"), skill_entry("k", "/s/k/SKILL.md"), "d1", "d2",
       std::string(kSkillBindingMismatch)},
      {"digest missing", skill_entry("k", "/s/k/SKILL.md"), skill_entry("k", "/s/k/SKILL.md"), std::nullopt, "d2",
       std::string(kSkillBindingMismatch)},
      {"not available", skill_entry("other", "/s/o/SKILL.md"), skill_entry("k", "/s/k/SKILL.md"), std::nullopt, std::nullopt,
       std::string(kSkillBindingNotAvailable)},
  };
  for (const auto& c : cases) {
    auto set = std::make_shared<FakeSkillSet>(SkillSetConfig{});
    if (c.digest_in_set) set->digests[c.catalogued.id] = *c.digest_in_set;
    set->insert_installed(c.catalogued);
    RequiredSkillBindings bindings{{c.bound}, {}};
    if (c.digest_bound) bindings.digests[c.bound.id] = *c.digest_bound;
    EXPECT_EQ(check_skill_bindings(set.get(), &bindings), c.failure) << c.name;
  }
  EXPECT_EQ(check_skill_bindings(nullptr, nullptr), std::nullopt);
}

TEST_F(RunSkillSetTest, ABoundSkillInsideThePluginPackagesIsLeftOutAndNotAvailable) {
  auto plugins = std::make_shared<PluginRuntimeSnapshot>();
  plugins->packages_dir = "/data/plugins/packages";
  RequiredSkillBindings bindings{{skill_entry("k", "/data/plugins/packages/p1/k/SKILL.md")}, {}};
  auto set = build(&bindings, plugins);
  EXPECT_TRUE(port_.created->skills.empty());
  EXPECT_EQ(check_skill_bindings(set.get(), &bindings), std::string(kSkillBindingNotAvailable));
}

TEST(RunSkillSetWithoutSkills, NoPortGivesNoSetAndBindingsFail) {
  std::shared_ptr<RunSkillSet> slot;
  EXPECT_FALSE(run_skill_set(nullptr, slot, {}));
  RequiredSkillBindings bindings{{skill_entry("k", "/s/k/SKILL.md")}, {}};
  EXPECT_EQ(check_skill_bindings(nullptr, &bindings), std::string(kSkillBindingNotAvailable));
}

}  // namespace
}  // namespace hadrel::app::agent_setup
