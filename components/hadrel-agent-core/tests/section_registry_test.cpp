#include <gtest/gtest.h>

#include <hadrel_agent_core/prompt/section_registry.hpp>

namespace hadrel::agent_core {
namespace section_registry_test {

PromptSection section(std::string id, SectionTier tier, std::uint32_t order, std::string text,
                      SectionReplacement replacement = SectionReplacement::sealed(), std::string owner = "product-shell") {
  return prompt_section_new(std::move(id), std::move(owner), tier, order, SectionLayer::Product, std::move(replacement),
                            "capability.test", std::move(text));
}

TEST(RegisterPromptSection, IdentifierRule) {
  PromptSectionRegistry registry;
  EXPECT_TRUE(register_prompt_section(registry, section("a-z.0/9_x", SectionTier::Stable, 0, "t")));
  for (const char* bad : {"", "Upper", "has space", "ümlaut"}) {
    const auto r = register_prompt_section(registry, section(bad, SectionTier::Stable, 0, "t"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, PromptRegistryError::Kind::InvalidId);
    EXPECT_EQ(r.error().id, bad);
  }
  EXPECT_EQ(registry.sections().size(), 1u);
}

TEST(RegisterPromptSection, OrderLimit) {
  PromptSectionRegistry registry;
  EXPECT_TRUE(register_prompt_section(registry, section("a", SectionTier::Stable, 1'000'000, "t")));
  const auto r = register_prompt_section(registry, section("b", SectionTier::Stable, 1'000'001, "t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PromptRegistryError::Kind::InvalidOrder);
  EXPECT_EQ(r.error().order, 1'000'001u);
}

TEST(RegisterPromptSection, SecondRegistrationByReplacementKind) {
  PromptSectionRegistry registry;
  register_runtime_section(registry, "host.run-context", SectionTier::Run, "run.frozen-context", "first");
  ASSERT_TRUE(register_prompt_section(registry, section("other", SectionTier::Run, 0, "o")));
  register_runtime_section(registry, "host.run-context", SectionTier::Run, "run.frozen-context", "second");
  ASSERT_EQ(registry.sections().size(), 2u);
  EXPECT_EQ(registry.sections()[0].text, "second");
  EXPECT_EQ(render_sections(registry, {SectionTier::Run}), "second\n\no");

  const auto mismatch = register_prompt_section(
      registry, section("host.run-context", SectionTier::Run, 0, "x", SectionReplacement::owner_replaceable()));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, PromptRegistryError::Kind::OwnerMismatch);
  EXPECT_EQ(mismatch.error().expected, "agent-runtime");
  EXPECT_EQ(mismatch.error().got, "product-shell");

  const auto sealed = register_prompt_section(registry, section("other", SectionTier::Run, 0, "again"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind, PromptRegistryError::Kind::DuplicateSealed);

  ASSERT_TRUE(register_prompt_section(registry, section("scoped", SectionTier::Run, 0, "s", SectionReplacement::scoped("ocr"))));
  const auto scoped = register_prompt_section(registry, section("scoped", SectionTier::Run, 0, "s"));
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().kind, PromptRegistryError::Kind::ScopeMismatch);
  EXPECT_EQ(scoped.error().expected, "ocr");
  EXPECT_FALSE(scoped.error().got);
}

TEST(RenderSections, TierThenOrderThenRegistration) {
  PromptSectionRegistry registry;
  ASSERT_TRUE(register_prompt_section(registry, section("run.zero", SectionTier::Run, 0, "run0")));
  ASSERT_TRUE(register_prompt_section(registry, section("stable.late", SectionTier::Stable, 500, "s500")));
  ASSERT_TRUE(register_prompt_section(registry, section("stable.b", SectionTier::Stable, 5, "s5b")));
  ASSERT_TRUE(register_prompt_section(registry, section("stable.empty", SectionTier::Stable, 1, "")));
  ASSERT_TRUE(register_prompt_section(registry, section("stable.c", SectionTier::Stable, 5, "s5c")));
  ASSERT_TRUE(register_prompt_section(registry, section("turn.x", SectionTier::Turn, 0, "turn")));

  EXPECT_EQ(render_sections(registry, {SectionTier::Stable, SectionTier::Run}), "s5b\n\ns5c\n\ns500\n\nrun0");
  EXPECT_EQ(render_sections(registry, {SectionTier::Turn}), "turn");

  const auto components = section_components(registry, {SectionTier::Stable, SectionTier::Run});
  ASSERT_EQ(components.size(), 4u);
  EXPECT_EQ(components[0].id, "stable.b");
  EXPECT_EQ(components[0].version, "1");
  EXPECT_EQ(components[0].model_view, nlohmann::json("s5b"));

  const auto summaries = section_summaries(registry);
  ASSERT_EQ(summaries.size(), 6u);
  EXPECT_EQ(summaries[0].id, "stable.empty");
  EXPECT_EQ(summaries[0].text_bytes, 0u);
  EXPECT_EQ(summaries[5].id, "turn.x");
  EXPECT_FALSE(summaries[5].flag);
}

TEST(RenderSections, NothingToRender) {
  PromptSectionRegistry registry;
  ASSERT_TRUE(register_prompt_section(registry, section("a", SectionTier::Turn, 0, "")));
  EXPECT_EQ(render_sections(registry, {SectionTier::Turn}), "");
  EXPECT_TRUE(section_components(registry, {SectionTier::Turn}).empty());
}

TEST(RegisterRuntimeSectionDeathTest, RefusalEndsTheProcess) {
  PromptSectionRegistry registry;
  EXPECT_DEATH(register_runtime_section(registry, "Bad Id", SectionTier::Turn, "o", "t"),
               "built-in prompt section registry must be valid");
}

}  // namespace section_registry_test
}  // namespace hadrel::agent_core
