#include <hadrel_tools_core/catalog/tool_spec_index.hpp>

#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>

#include <gtest/gtest.h>

#include <hadrel_util/digest.hpp>

namespace hadrel::tools_core {
namespace {

llm::LlmToolDef def(std::string name, std::string description, nlohmann::json parameters) {
  llm::LlmToolDef d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(parameters);
  return d;
}

ToolSpecIndex build(const std::vector<llm::LlmToolDef>& defs) {
  auto index = index_tool_specs_by_name(defs);
  EXPECT_TRUE(index) << index.error().text();
  return index ? std::move(*index) : ToolSpecIndex{};
}

TEST(ToolSpecIndex, EmptyListHasTheDigestOfAnEmptyArray) {
  const ToolSpecIndex index = build({});
  EXPECT_EQ(index.count, 0u);
  EXPECT_EQ(canonical_catalog_text(index), "[]");
  EXPECT_EQ(index.fingerprint, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(index.generation, 0x4f53cda18c2baa0cULL);
}

TEST(ToolSpecIndex, OneToolSerialisesCanonically) {
  const ToolSpecIndex index = build({def("a", "d", {{"type", "object"}})});
  const std::string text = R"([{"description":"d","name":"a","parameters":{"type":"object"}}])";
  EXPECT_EQ(canonical_catalog_text(index), text);
  EXPECT_EQ(index.fingerprint, util::sha256_hex(text));
  EXPECT_EQ(index.generation, 4870649296084855580ULL);
  EXPECT_EQ(index.count, 1u);
  ASSERT_NE(tool_spec_index_get(index, "a"), nullptr);
  EXPECT_EQ(tool_spec_index_get(index, "a")->description, "d");
}

TEST(ToolSpecIndex, OrderOfListAndOfSchemaMembersDoesNotMatter) {
  const auto a = def("a", "x", nlohmann::json::parse(R"({"type":"object","properties":{}})"));
  const auto a_swapped = def("a", "x", nlohmann::json::parse(R"({"properties":{},"type":"object"})"));
  const auto b = def("b", "y", {{"type", "object"}});
  const ToolSpecIndex ab = build({a, b});
  const ToolSpecIndex ba = build({b, a_swapped});
  EXPECT_EQ(ab.fingerprint, ba.fingerprint);
  EXPECT_EQ(ab.generation, ba.generation);
  std::vector<std::string> names;
  for (const auto& [name, spec] : ba.specs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(ToolSpecIndex, AnyChangeGivesAnotherGeneration) {
  const ToolSpecIndex base = build({def("a", "x", {{"type", "object"}})});
  EXPECT_NE(build({def("b", "x", {{"type", "object"}})}).generation, base.generation);
  EXPECT_NE(build({def("a", "y", {{"type", "object"}})}).generation, base.generation);
  EXPECT_NE(build({def("a", "x", {{"type", "string"}})}).generation, base.generation);
}

TEST(ToolSpecIndex, NamesAreOrderedAndComparedByBytes) {
  const ToolSpecIndex index = build({def("read_file", "", {}), def("Read_file", "", {}), def("read", "", {}),
                                     def("读取", "", {})});
  std::vector<std::string> names;
  for (const auto& [name, spec] : index.specs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Read_file", "read", "read_file", "读取"}));
  EXPECT_TRUE(tool_spec_index_contains(index, "Read_file"));
  EXPECT_FALSE(tool_spec_index_contains(index, "READ_FILE"));
}

TEST(ToolSpecIndex, DuplicateNameFailsNamingTheFirstRepeat) {
  auto index = index_tool_specs_by_name(std::vector<llm::LlmToolDef>{
      def("read_file", "one", {}), def("b", "", {}), def("b", "", {}), def("read_file", "two", {})});
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind(), ToolCatalogError::Kind::duplicate_schema);
  EXPECT_EQ(index.error().text(), "duplicate tool schema `b`");
  EXPECT_FALSE(index.error().code());

  auto differing = index_tool_specs_by_name(
      std::vector<llm::LlmToolDef>{def("read_file", "one", {}), def("read_file", "two", {})});
  ASSERT_FALSE(differing);
  EXPECT_EQ(differing.error().text(), "duplicate tool schema `read_file`");
}

TEST(ToolSpecIndex, BindingChecksGenerationBeforeName) {
  ToolSpecIndex index = build({def("read_file", "", {})});
  index.generation = 9;

  auto stale = bind_tool_call(index, 7, "c1", "read_file", "{}");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "tool call catalog generation is stale (expected 9, got 7)");
  EXPECT_EQ(stale.error().code(), "TOOL_CATALOG_STALE");

  auto both = bind_tool_call(index, 7, "c2", "write_file", "{}");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), ToolCatalogError::Kind::stale_generation);

  auto hidden = bind_tool_call(index, 9, "c3", "write_file", "{}");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text(), "tool `write_file` was not exposed to the model");
  EXPECT_FALSE(hidden.error().code());

  auto bound = bind_tool_call(index, 9, "c4", "read_file", "{\"path\":\"a\"}");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->call_id, "c4");
  EXPECT_EQ(bound->tool_name, "read_file");
  EXPECT_EQ(bound->arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(bound->generation, 9u);
}

TEST(ToolSpecIndex, DispatchFreezeRefusesAStaleBatch) {
  const std::vector<llm::LlmToolDef> table{def("read_file", "r", {{"type", "object"}})};
  const std::uint64_t sampled = build(table).generation;

  auto same = freeze_dispatch_catalog(table, sampled);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->generation, sampled);

  const std::vector<llm::LlmToolDef> changed{def("read_file", "r2", {{"type", "object"}})};
  auto stale = freeze_dispatch_catalog(changed, sampled);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "TOOL_CATALOG_STALE");
  EXPECT_EQ(stale.error().message, "模型采样工具目录代次 " + std::to_string(sampled) + " 与派发代次 " +
                                       std::to_string(build(changed).generation) + " 不一致");

  const std::vector<llm::LlmToolDef> duplicated{def("a", "", {}), def("a", "", {})};
  auto dup = freeze_dispatch_catalog(duplicated, sampled);
  ASSERT_FALSE(dup);
  EXPECT_FALSE(dup.error().code);
  EXPECT_EQ(dup.error().message, "冻结派发工具目录失败: duplicate tool schema `a`");
  EXPECT_EQ(freeze_sample_catalog(duplicated).error(), "冻结工具目录失败: duplicate tool schema `a`");
}

std::vector<llm::LlmToolDef> base_table() {
  return {def("a", "x", {{"type", "object"}, {"maxItems", 3}}), def("b", "y", {{"type", "object"}})};
}

std::string fresh_fingerprint(const std::vector<llm::LlmToolDef>& table) {
  auto index = index_tool_specs_by_name(table);
  EXPECT_TRUE(index);
  return index ? index->fingerprint : std::string();
}

TEST(CatalogFreezeCache, SameTableIsServedFromTheCache) {
  CatalogFreezeCache cache;
  auto first = cache.index(base_table());
  auto second = cache.index(base_table());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*second)->fingerprint, fresh_fingerprint(base_table()));
}

// Every change that alters the canonical text must give a fresh index, even
// where nlohmann's own equality calls the values equal.
TEST(CatalogFreezeCache, AnyChangeOfTheWrittenTableRebuilds) {
  struct Case {
    const char* what;
    std::vector<llm::LlmToolDef> table;
  };
  auto with_a_parameters = [](nlohmann::json parameters) {
    auto table = base_table();
    table[0].parameters = std::move(parameters);
    return table;
  };
  auto renamed = base_table();
  renamed[1].name = "c";
  auto described = base_table();
  described[0].description = "x2";
  auto reordered = base_table();
  std::swap(reordered[0], reordered[1]);
  const std::vector<Case> cases = {
      {"name", renamed},
      {"description", described},
      {"order of the list", reordered},
      {"integer written as float", with_a_parameters({{"type", "object"}, {"maxItems", 3.0}})},
      {"unsigned instead of signed", with_a_parameters({{"type", "object"}, {"maxItems", 3u}})},
      {"float sign of zero", with_a_parameters({{"type", "object"}, {"maxItems", -0.0}})},
      {"extra member", with_a_parameters({{"type", "object"}, {"maxItems", 3}, {"x", nullptr}})},
      {"member dropped", with_a_parameters({{"type", "object"}})},
  };
  for (const auto& c : cases) {
    CatalogFreezeCache cache;
    auto before = cache.index(base_table());
    auto after = cache.index(c.table);
    ASSERT_TRUE(before && after) << c.what;
    EXPECT_NE(before->get(), after->get()) << c.what;
    EXPECT_EQ((*after)->fingerprint, fresh_fingerprint(c.table)) << c.what;
    // A shared table that is another object is compared, not trusted.
    CatalogFreezeCache shared;
    auto shared_before = shared.index(std::make_shared<const std::vector<llm::LlmToolDef>>(base_table()));
    auto shared_after = shared.index(std::make_shared<const std::vector<llm::LlmToolDef>>(c.table));
    ASSERT_TRUE(shared_before && shared_after) << c.what;
    EXPECT_NE(shared_before->get(), shared_after->get()) << c.what;
    EXPECT_EQ((*shared_after)->fingerprint, fresh_fingerprint(c.table)) << c.what;
  }
  // Zero and negative zero, written differently, must not share a cached index either way round.
  CatalogFreezeCache cache;
  auto negative = with_a_parameters({{"maxItems", -0.0}});
  auto positive = with_a_parameters({{"maxItems", 0.0}});
  ASSERT_TRUE(cache.index(negative));
  auto served = cache.index(positive);
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)->fingerprint, fresh_fingerprint(positive));
  EXPECT_NE((*served)->fingerprint, fresh_fingerprint(negative));
}

// A shared table is served again by its pointer, and an equal table in either
// form is served the same index.
TEST(CatalogFreezeCache, ASharedTableIsServedAgainInEitherForm) {
  CatalogFreezeCache cache;
  const SharedToolDefinitions table = std::make_shared<const std::vector<llm::LlmToolDef>>(base_table());
  auto first = cache.index(table);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->fingerprint, fresh_fingerprint(base_table()));
  auto again = cache.index(table);
  auto equal = cache.index(std::make_shared<const std::vector<llm::LlmToolDef>>(base_table()));
  auto as_list = cache.index(base_table());
  ASSERT_TRUE(again && equal && as_list);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(equal->get(), first->get());
  EXPECT_EQ(as_list->get(), first->get());
  auto dispatched = freeze_dispatch_catalog(cache, table, (*first)->generation);
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(dispatched->get(), first->get());
  auto duplicated = base_table();
  duplicated.push_back(duplicated[0]);
  const SharedToolDefinitions broken = std::make_shared<const std::vector<llm::LlmToolDef>>(duplicated);
  EXPECT_EQ(freeze_sample_catalog(cache, broken).error(), freeze_sample_catalog(duplicated).error());
  auto kept = cache.index(table);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), first->get());
}

TEST(CatalogFreezeCache, FailedBuildKeepsTheLastIndex) {
  CatalogFreezeCache cache;
  auto kept = cache.index(base_table());
  ASSERT_TRUE(kept);
  auto duplicated = base_table();
  duplicated.push_back(def("a", "z", {}));
  auto failed = cache.index(duplicated);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "duplicate tool schema `a`");
  auto again = cache.index(base_table());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), kept->get());
}

TEST(CatalogFreezeCache, FreezesGiveTheSameResultsAsWithoutACache) {
  CatalogFreezeCache cache;
  const auto table = base_table();
  auto sampled = freeze_sample_catalog(cache, table);
  ASSERT_TRUE(sampled);
  EXPECT_EQ((*sampled)->generation, freeze_sample_catalog(table)->generation);
  auto dispatched = freeze_dispatch_catalog(cache, table, (*sampled)->generation);
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(dispatched->get(), sampled->get());

  auto changed = table;
  changed[0].description = "changed";
  auto stale = freeze_dispatch_catalog(cache, changed, (*sampled)->generation);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), freeze_dispatch_catalog(changed, (*sampled)->generation).error());

  auto duplicated = table;
  duplicated.push_back(table[0]);
  EXPECT_EQ(freeze_sample_catalog(cache, duplicated).error(), freeze_sample_catalog(duplicated).error());
  EXPECT_EQ(freeze_dispatch_catalog(cache, duplicated, 1).error(), freeze_dispatch_catalog(duplicated, 1).error());
}

}  // namespace
}  // namespace hadrel::tools_core
