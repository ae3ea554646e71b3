#include <hadrel_product_shell/plugins/agent_profile.hpp>

#include <string>

#include <gtest/gtest.h>

namespace hadrel::product_shell::plugins {
namespace {

std::string doc(const std::string& bundles, const std::string& extra = "") {
  return R"({"schemaVersion":1,"profileId":"p",)" + extra + R"("bundles":[)" + bundles + "]}";
}

TEST(AgentProfile, ParsesBundlesInOrderWithToolsAndContent) {
  auto c = parse_agent_profile(
      doc(R"({"id":"b","order":20,"activation":"office","prompt":"office"},)"
          R"({"id":"a","order":10,"activation":"always","prompt":"custom","requiresTools":["t"],"content":"hi"})",
          R"("sections":{"core.prompt":{"x":1}},)"),
      "stdio", "local");
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->bundles->size(), 2u);
  EXPECT_EQ((*c->bundles)[0], (AgentBundle{"a", 10, "always", "custom", {"t"}, "hi"}));
  EXPECT_EQ((*c->bundles)[1], (AgentBundle{"b", 20, "office", "office", {}, std::nullopt}));
  EXPECT_EQ(c->sections->at("core.prompt"), R"({"x":1})");
  EXPECT_EQ(c->bundle_ids->at("b"), "office");
}

TEST(AgentProfile, RefusesBadDocumentsWithTheParserMessages) {
  const std::string invalid(kInvalidBundles);
  const std::string bundle = R"({"id":"a","order":1,"activation":"always","prompt":"im"})";
  struct Case {
    std::string document;
    std::string message;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"profileId":"p","bundles":[]})", std::string(kUnsupportedSchemaVersion)},
      {R"({"profileId":"p","bundles":[]})", std::string(kUnsupportedSchemaVersion)},
      {doc(bundle) + std::string(256 * 1024, ' '), std::string(kDocumentTooLarge)},
      {doc(bundle + "," + bundle), invalid},
      {doc(R"({"id":"a","order":-1,"activation":"always","prompt":"im"})"), invalid},
      {doc(R"({"id":"a","order":1000001,"activation":"always","prompt":"im"})"), invalid},
      {doc(R"({"id":"a","order":1,"activation":"always","prompt":"custom"})"), invalid},
      {doc(R"({"id":"a","order":1,"activation":"always","prompt":"custom","content":")" + std::string(65537, 'x') +
           R"("})"),
       invalid},
      {doc(R"({"id":"a","order":1,"activation":"mars","prompt":"im"})"), invalid},
      {doc(R"({"id":"a","order":1,"activation":"always","prompt":"poetry"})"), invalid},
      {doc(R"({"id":"Upper Case","order":1,"activation":"always","prompt":"im"})"), invalid},
      {doc(bundle, R"("sections":{"core.unknown":{}},)"), invalid},
  };
  for (const auto& c : cases) {
    auto parsed = parse_agent_profile(c.document, "stdio", "local");
    ASSERT_FALSE(parsed) << c.document.substr(0, 120);
    EXPECT_EQ(parsed.error(), c.message) << c.document.substr(0, 120);
  }
  EXPECT_FALSE(parse_agent_profile("{not json", "stdio", "local"));
}

}  // namespace
}  // namespace hadrel::product_shell::plugins
