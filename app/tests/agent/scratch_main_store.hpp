// A migrated main store in its own scratch directory, with the IM channel
// tables, wrapped as the core's shared connection; removed when dropped.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_db/schema_im_channel_store.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::app::agent_test_support {

class ScratchMainStore {
 public:
  explicit ScratchMainStore(std::string_view prefix) {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           (std::string(prefix) + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(dir_);
    auto conn = db::migrate_main_store((dir_ / "hadrel.sqlite").string());
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return;
    // The IM channel tables are the channel component's schema step, which boot registers.
    auto channel_tables = db::migrate_im_channel_schema(*conn);
    EXPECT_TRUE(channel_tables) << channel_tables.error().text();
    store_ = std::make_shared<core::CoreConnection>(std::move(*conn));
  }
  ~ScratchMainStore() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchMainStore(const ScratchMainStore&) = delete;
  ScratchMainStore& operator=(const ScratchMainStore&) = delete;

  const std::shared_ptr<core::CoreConnection>& store() const { return store_; }

  void exec(const std::string& sql) {
    ASSERT_TRUE(store_);
    core::CoreDbLock lock(*store_);
    auto done = lock->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<core::CoreConnection> store_;
};

}  // namespace hadrel::app::agent_test_support
