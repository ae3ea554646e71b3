#include <gtest/gtest.h>

#include <fstream>

#include <hadrel_lib/agent/context/expert_folder.hpp>
#include <hadrel_lib/agent/context/request_context_host.hpp>

#include "../compaction/compaction_fixtures.hpp"

namespace hadrel::app::agent_context {
namespace request_context_host_test {

namespace fs = std::filesystem;
using agent_compaction::compaction_test::ScratchRoot;

class MapCatalogue final : public RunSkillCatalogue {
 public:
  const RunSkillEntry* find_run_skill_entry(std::string_view name) const override {
    const auto found = entries.find(std::string(name));
    return found == entries.end() ? nullptr : &found->second;
  }
  std::map<std::string, RunSkillEntry> entries;
};

// Records what the host asked of the installed skills.
class RecordingInstalled final : public InstalledSkills {
 public:
  std::optional<std::string> lookup_global_skill_body(std::string_view name) const override {
    return "global body of " + std::string(name);
  }
  std::optional<std::string> read_skill_resource(std::string_view name, std::string_view path) const override {
    asked.emplace_back(std::string(name) + "|" + std::string(path));
    return "installed " + std::string(path);
  }
  mutable std::vector<std::string> asked;
};

class FixedExperts final : public LoadedExperts {
 public:
  std::expected<std::optional<agent_core::ExpertGuidance>, std::string> find_loaded_expert(
      std::string_view id) const override {
    if (broken) return std::unexpected(std::string("registry failed"));
    if (id == "loaded") return agent_core::ExpertGuidance{"Loaded One", "loaded", "loaded prompt"};
    return std::nullopt;
  }
  bool broken = false;
};

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RequestContextHost, WithoutAnythingItAnswersLikeTheDefaultHost) {
  const RequestContextHost host(RequestContextHostParts{});
  const agent_core::RequestBuildEnv defaults;
  EXPECT_EQ(host.captured_image("a.png"), std::nullopt);
  EXPECT_EQ(host.has_request_limits(), defaults.has_request_limits());
  EXPECT_EQ(host.request_limits(), nullptr);
  EXPECT_TRUE(host.allows_path_inspection());
  EXPECT_EQ(host.display_path("/w/a.png"), "/w/a.png");
  EXPECT_FALSE(host.keep_first_skill_body());
  EXPECT_EQ(host.skill_body("pdf"), std::nullopt);
  EXPECT_EQ(host.skill_resource("pdf", "a.md"), std::nullopt);
}

TEST(RequestContextHost, TheRunStoreServesItsEntriesAndClosesOverOthers) {
  RequestRunStore store;
  store.entries["/w/shot.png"] = agent_core::CapturedImage{std::string("PNG")};
  store.aliases["/w/shot.png"] = "shot.png";
  RequestContextHostParts parts;
  parts.run_store = &store;
  const RequestContextHost host(parts);

  ASSERT_TRUE(host.captured_image("/w/shot.png"));
  EXPECT_EQ(host.captured_image("/w/shot.png")->bytes, std::optional<std::string>("PNG"));
  EXPECT_EQ(host.captured_image("/w/other.png"), std::nullopt);
  EXPECT_TRUE(host.allows_path_inspection());
  EXPECT_EQ(host.display_path("/w/shot.png"), "shot.png");
  EXPECT_EQ(host.display_path("/w/other.png"), "/w/other.png");

  store.closed = true;
  const auto closed = host.captured_image("/w/other.png");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytes, std::nullopt);  // the unavailable mark
  EXPECT_FALSE(host.allows_path_inspection());
  EXPECT_EQ(host.captured_image("/w/shot.png")->bytes, std::optional<std::string>("PNG"));
}

TEST(RequestContextHost, SkillBodiesComeFromTheRunCatalogueElseTheInstalledSkills) {
  MapCatalogue catalogue;
  catalogue.entries["pdf"] = RunSkillEntry{"pdf", "full body", false, true, true, {}};
  catalogue.entries["partial"] = RunSkillEntry{"partial", "first half", true, true, true, {}};
  catalogue.entries["off"] = RunSkillEntry{"off", "body", false, false, true, {}};
  catalogue.entries["broken"] = RunSkillEntry{"broken", "body", false, true, false, {}};
  RecordingInstalled installed;
  RequestContextHostParts parts;
  parts.skills = &catalogue;
  parts.installed_skills = &installed;
  parts.request_flag = true;
  const RequestContextHost host(parts);

  EXPECT_EQ(host.skill_body("pdf"), std::optional<std::string>("full body"));
  EXPECT_EQ(host.skill_body("partial"),
            std::optional<std::string>(
                "[技能正文未完整加载] partial：first half。请用 use_skill 检查；不得依据缺失或截断的步骤执行。"));
  EXPECT_EQ(host.skill_body("off"), std::nullopt);
  EXPECT_EQ(host.skill_body("broken"), std::nullopt);
  // With a run catalogue, a skill it lacks has no body: the global lookup is not asked.
  EXPECT_EQ(host.skill_body("missing"), std::nullopt);
  EXPECT_TRUE(host.keep_first_skill_body());

  RequestContextHostParts global;
  global.installed_skills = &installed;
  EXPECT_EQ(RequestContextHost(global).skill_body("docx"), std::optional<std::string>("global body of docx"));
}

TEST(RequestContextHost, SkillResourcesNormaliseBackSlashesForTheCatalogueOnly) {
  MapCatalogue catalogue;
  catalogue.entries["pdf"] = RunSkillEntry{"pdf", "body", false, true, true, {{"references/edit-card.md", "card"}}};
  catalogue.entries["off"] = RunSkillEntry{"off", "body", false, false, true, {{"a.md", "hidden"}}};
  RecordingInstalled installed;
  RequestContextHostParts parts;
  parts.skills = &catalogue;
  parts.installed_skills = &installed;
  const RequestContextHost host(parts);

  EXPECT_EQ(host.skill_resource("pdf", "references\\edit-card.md"), std::optional<std::string>("card"));
  EXPECT_EQ(host.skill_resource("pdf", "references/edit-card.md"), std::optional<std::string>("card"));
  EXPECT_TRUE(installed.asked.empty());
  // Not in the catalogue (or an unusable entry): the installed skill is asked with the path as written.
  EXPECT_EQ(host.skill_resource("pdf", "scripts\\run.py"), std::optional<std::string>("installed scripts\\run.py"));
  EXPECT_EQ(host.skill_resource("off", "a.md"), std::optional<std::string>("installed a.md"));
  EXPECT_EQ(installed.asked, (std::vector<std::string>{"pdf|scripts\\run.py", "off|a.md"}));
}

class ExpertPrompts : public ::testing::Test {
 protected:
  RequestContextHost host(const LoadedExperts* experts = nullptr) const {
    RequestContextHostParts parts;
    parts.loaded_experts = experts;
    parts.experts_root = experts_root();
    return RequestContextHost(parts);
  }
  fs::path experts_root() const { return root_.path / "experts"; }
  ScratchRoot root_;
};

TEST_F(ExpertPrompts, AnExpertFolderGivesItsPromptAndDisplayName) {
  write_file(experts_root() / "writer" / "PROMPT.md", "Write well.");
  write_file(experts_root() / "writer" / "meta.json", R"({"name":"Writer Pro"})");
  write_file(experts_root() / "plain" / "PROMPT.md", "Be plain.");
  write_file(experts_root() / "plain" / "meta.json", R"({"title":"no name here"})");
  write_file(experts_root() / "blank" / "PROMPT.md", " \n\t ");
  write_file(experts_root() / "aliased" / "PROMPT.md", "By slug.");
  write_file(experts_root() / "aliased" / "meta.json", R"({"slug":"by-slug","name":7})");

  const auto writer = host().expert_guidance("  Writer ");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->id, "Writer");
  EXPECT_EQ(writer->display_name, "Writer Pro");
  EXPECT_EQ(writer->guidance, "Write well.");

  const auto plain = host().expert_guidance("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->display_name, "plain");  // meta.json without `name`

  const auto slug = host().expert_guidance("BY-SLUG");
  ASSERT_TRUE(slug);
  EXPECT_EQ(slug->display_name, "BY-SLUG");  // a `name` that is not a text
  EXPECT_EQ(slug->guidance, "By slug.");

  EXPECT_EQ(host().expert_guidance("blank"), std::nullopt);
  EXPECT_EQ(host().expert_guidance("nobody"), std::nullopt);
  EXPECT_EQ(host().expert_guidance("../writer"), std::nullopt);
}

TEST_F(ExpertPrompts, APromptLinkedToAFileOutsideTheFolderIsNotRead) {
  write_file(root_.path / "secret.txt", "not a prompt");
  write_file(experts_root() / "linked" / "meta.json", R"({"name":"Linked"})");
  fs::create_symlink(root_.path / "secret.txt", experts_root() / "linked" / "PROMPT.md");
  EXPECT_EQ(host().expert_guidance("linked"), std::nullopt);
}

TEST_F(ExpertPrompts, LoadedExpertsAnswerFirstAndABrokenRegistryAnswersNothing) {
  write_file(experts_root() / "writer" / "PROMPT.md", "Write well.");
  FixedExperts experts;
  const auto loaded = host(&experts).expert_guidance("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->guidance, "loaded prompt");
  // Not loaded: the folder answers.
  EXPECT_TRUE(host(&experts).expert_guidance("writer"));
  experts.broken = true;
  EXPECT_EQ(host(&experts).expert_guidance("writer"), std::nullopt);
}

TEST_F(ExpertPrompts, TheFolderLookupChecksTheIdAndStaysInsideTheRoot) {
  EXPECT_EQ(resolve_expert_folder(experts_root(), "writer").error(), kExpertNotInstalled);  // no root yet
  write_file(experts_root() / "Legal" / "PROMPT.md", "x");
  write_file(root_.path / "outside" / "PROMPT.md", "x");
  fs::create_directory_symlink(root_.path / "outside", experts_root() / "escape");
  write_file(experts_root() / "one" / "PROMPT.md", "x");
  write_file(experts_root() / "one" / "meta.json", R"({"slug":"twin"})");
  write_file(experts_root() / "two" / "PROMPT.md", "x");
  write_file(experts_root() / "two" / "meta.json", R"({"slug":"twin"})");
  write_file(experts_root() / "no-prompt" / "meta.json", R"({"id":"no-prompt"})");

  struct Case {
    std::string id;
    std::string error;  // empty: found
  };
  const std::vector<Case> cases = {
      {" legal ", ""},
      {std::string(256, 'a'), std::string(kExpertNotInstalled)},
      {std::string(257, 'a'), std::string(kExpertInvalidId)},
      {"", std::string(kExpertInvalidId)},
      {"a/b", std::string(kExpertInvalidId)},
      {"a\\b", std::string(kExpertInvalidId)},
      {"..", std::string(kExpertInvalidId)},
      {"le\tgal", std::string(kExpertInvalidId)},
      {"le\xc2\x85gal", std::string(kExpertInvalidId)},
      {"escape", std::string(kExpertPathUnavailable)},
      {"twin", std::string(kExpertIdAmbiguous)},
      {"no-prompt", std::string(kExpertNotInstalled)},
  };
  for (const Case& c : cases) {
    const auto found = resolve_expert_folder(experts_root(), c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << c.id;
      EXPECT_EQ(found->filename(), "Legal");
    } else {
      ASSERT_FALSE(found) << c.id;
      EXPECT_EQ(found.error(), c.error) << c.id;
    }
  }
}

}  // namespace request_context_host_test
}  // namespace hadrel::app::agent_context
