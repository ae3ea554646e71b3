#include <hadrel_util/write_locks.hpp>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::util {
namespace write_locks_test {

namespace fs = std::filesystem;

class WriteLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::make_scratch_dir("locks");
    fs::create_directories(root_ / "real");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Threads reach one file through two path forms; the lock keyed by the
// canonical path must serialise their read-modify-write cycles.
TEST_F(WriteLocksTest, ThreadsOnOnePathAreSerialised) {
  fs::create_directory_symlink(root_ / "real", root_ / "via-link");
  const fs::path counter = root_ / "real/counter.txt";
  std::ofstream(counter) << 0;
  const std::vector<fs::path> forms = {counter, root_ / "via-link/counter.txt"};

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto key = resolve_target_path(forms[static_cast<std::size_t>(t) % forms.size()]);
        if (!key) { ++failures; return; }
        auto guard = acquire_path_write_lock(*key);
        if (!guard) { ++failures; return; }
        if (inside.fetch_add(1) != 0) ++overlaps;
        int value = 0;
        std::ifstream(counter) >> value;
        std::this_thread::yield();
        std::ofstream(counter, std::ios::trunc) << value + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  int final_value = 0;
  std::ifstream(counter) >> final_value;
  EXPECT_EQ(final_value, kThreads * kRounds);
}

TEST_F(WriteLocksTest, DeadEntriesArePurgedOnNextAcquisition) {
  { auto a = acquire_path_write_lock(root_ / "a"); ASSERT_TRUE(a); }
  { auto b = acquire_path_write_lock(root_ / "b"); ASSERT_TRUE(b); }
  auto c = acquire_path_write_lock(root_ / "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(path_write_lock_table_size(), 1u);
}

TEST_F(WriteLocksTest, DifferentPathsDoNotBlockEachOther) {
  auto a = acquire_path_write_lock(root_ / "a");
  ASSERT_TRUE(a);
  std::thread other([&] { EXPECT_TRUE(acquire_path_write_lock(root_ / "b")); });
  other.join();  // would hang if one lock covered both
}

TEST_F(WriteLocksTest, PackageGates) {
  const fs::path pkg = root_ / "real";
  EXPECT_FALSE(gate_is_busy(pkg));
  auto shared = gate_begin_shared(pkg);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(gate_is_busy(pkg));
  auto busy = gate_try_exclusive(root_ / "via/../real");  // a path form resolving to the same key
  EXPECT_FALSE(busy);
  auto busy2 = gate_try_exclusive(pkg);
  ASSERT_FALSE(busy2);
  EXPECT_EQ(busy2.error(), "SKILL_PACKAGE_BUSY");
  gate_end_shared(*shared);
  EXPECT_FALSE(gate_is_busy(pkg));

  auto exclusive = gate_try_exclusive(pkg);
  ASSERT_TRUE(exclusive);
  std::atomic<bool> entered{false};
  std::thread user([&] {
    auto s = gate_begin_shared(pkg);
    entered = true;
    EXPECT_TRUE(s);
  });
  std::this_thread::yield();
  EXPECT_FALSE(entered.load());  // never while the exclusive phase lasts
  gate_end_exclusive(*exclusive);
  user.join();
  EXPECT_TRUE(entered.load());
  EXPECT_FALSE(gate_is_busy(pkg));  // the user's handle ended its phase when dropped
}

}  // namespace write_locks_test
}  // namespace hadrel::util
