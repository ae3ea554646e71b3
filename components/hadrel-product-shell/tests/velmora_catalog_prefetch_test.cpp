// The limited gateway fetch, the prefetch task and its launcher.
#include <hadrel_product_shell/velmora/catalog_prefetch.hpp>

#include <thread>

#include <gtest/gtest.h>

namespace hadrel::product_shell::velmora {
namespace catalog_prefetch_test {

using Entries = std::vector<ModelCatalogEntry>;

ModelListFetch answering(Entries entries) {
  return [entries](const std::string&, const util::CancellationToken&) -> std::expected<Entries, std::string> {
    return entries;
  };
}

// Blocks until cancelled, as a gateway that answers too late.
ModelListFetch stalling(bool* saw_cancel) {
  return [saw_cancel](const std::string&, const util::CancellationToken& cancel) -> std::expected<Entries, std::string> {
    while (!cancel.is_cancelled()) std::this_thread::yield();
    *saw_cancel = true;
    return std::unexpected(std::string("aborted"));
  };
}

TEST(LimitedFetch, ReadyFailedAndTimeout) {
  ModelCatalogEntry e;
  e.id = "gpt-5";
  auto ready = fetch_velmora_models_within_limit("k", std::chrono::milliseconds(3000), answering({e}));
  EXPECT_EQ(ready.outcome, LimitedFetchOutcome::ready);
  ASSERT_EQ(ready.models.size(), 1u);

  auto failed = fetch_velmora_models_within_limit(
      "k", std::chrono::milliseconds(3000),
      [](const std::string&, const util::CancellationToken&) -> std::expected<Entries, std::string> {
        return std::unexpected(std::string("rejected"));
      });
  EXPECT_EQ(failed.outcome, LimitedFetchOutcome::failed);
  EXPECT_EQ(failed.error, "rejected");

  bool cancelled = false;
  auto late = fetch_velmora_models_within_limit("k", std::chrono::milliseconds(0), stalling(&cancelled));
  EXPECT_EQ(late.outcome, LimitedFetchOutcome::timeout);
  EXPECT_TRUE(cancelled);
}

TEST(PrefetchTask, ClearsItsMarkWhateverTheOutcome) {
  auto mark = std::make_shared<std::atomic<std::uint8_t>>(1);
  EXPECT_EQ(prefetch_velmora_model_catalog("k", mark, std::chrono::milliseconds(3000), answering({})),
            LimitedFetchOutcome::ready);
  EXPECT_EQ(mark->load(), 0);
  mark->store(1);
  bool cancelled = false;
  EXPECT_EQ(prefetch_velmora_model_catalog("k", mark, std::chrono::milliseconds(0), stalling(&cancelled)),
            LimitedFetchOutcome::timeout);
  EXPECT_EQ(mark->load(), 0);
  EXPECT_EQ(limited_fetch_outcome_word(LimitedFetchOutcome::failed), "failed");
}

class LauncherTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<std::uint8_t>>>> spawned_;
  bool fresh_ = false;
  PrefetchLauncher launcher_{[this] { return now_; },
                             [this](std::string key, std::shared_ptr<std::atomic<std::uint8_t>> mark) {
                               spawned_.emplace_back(std::move(key), std::move(mark));
                             },
                             [this](std::string_view) { return fresh_; }};
};

TEST_F(LauncherTest, OnePrefetchPerKeyUntilItEndsAndFiveSecondsPass) {
  EXPECT_FALSE(launcher_.start("  "));
  EXPECT_TRUE(launcher_.start(" key-a "));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].first, "key-a");
  EXPECT_EQ(spawned_[0].second->load(), 1);

  now_ += std::chrono::seconds(2);
  EXPECT_FALSE(launcher_.start("key-a"));  // still in flight
  spawned_[0].second->store(0);            // the prefetch failed
  EXPECT_FALSE(launcher_.start("key-a"));  // 2 s after the start
  now_ += std::chrono::milliseconds(2999);
  EXPECT_FALSE(launcher_.start("key-a"));  // 4.999 s: 4 whole seconds
  now_ += std::chrono::milliseconds(1);
  EXPECT_TRUE(launcher_.start("key-a"));   // 5 s
  EXPECT_EQ(spawned_.size(), 2u);
}

TEST_F(LauncherTest, AnotherKeyStartsAtOnceAndAFreshCacheStartsNothing) {
  EXPECT_TRUE(launcher_.start("key-a"));
  EXPECT_TRUE(launcher_.start("key-b"));
  EXPECT_EQ(spawned_.size(), 2u);
  fresh_ = true;
  now_ += std::chrono::seconds(60);
  EXPECT_FALSE(launcher_.start("key-c"));
  EXPECT_EQ(spawned_.size(), 2u);
}

}  // namespace catalog_prefetch_test
}  // namespace hadrel::product_shell::velmora
