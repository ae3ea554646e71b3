#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>

#include <gtest/gtest.h>

namespace hadrel::tools_core {
namespace {

llm::LlmToolDef cache_def(std::string name, std::string description, nlohmann::json parameters) {
  llm::LlmToolDef d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(parameters);
  return d;
}

std::vector<llm::LlmToolDef> base_table() {
  return {cache_def("a", "x", {{"type", "object"}, {"maxItems", 3}}), cache_def("b", "y", {{"type", "object"}})};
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

TEST(CatalogFreezeCache, FailedBuildKeepsTheLastIndex) {
  CatalogFreezeCache cache;
  auto kept = cache.index(base_table());
  ASSERT_TRUE(kept);
  auto duplicated = base_table();
  duplicated.push_back(cache_def("a", "z", {}));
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
