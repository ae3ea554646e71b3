#include <hadrel_core/session_op_guard.hpp>

#include <filesystem>

#include <gtest/gtest.h>

namespace hadrel::core {
namespace {

TEST(SessionOpGuardTest, MarkIsExclusivePerSessionAndClearedOnRelease) {
  const auto dir = std::filesystem::temp_directory_path() / "op-guard-test";
  std::filesystem::create_directories(dir);
  {
    auto held = acquire_session_op_guard(dir, "s1");
    ASSERT_TRUE(held);
    // Another spelling of the same directory shares the mark.
    EXPECT_FALSE(acquire_session_op_guard(dir / "." / "", "s1"));
    EXPECT_TRUE(acquire_session_op_guard(dir, "s2"));
    release_session_op_guard(*held);
    auto again = acquire_session_op_guard(dir, "s1");
    EXPECT_TRUE(again);
  }
  EXPECT_TRUE(acquire_session_op_guard(dir, "s1"));
  std::filesystem::remove_all(dir);
}

TEST(SessionOpGuardTest, RefusalText) {
  EXPECT_EQ(session_compacting_text("删除"), "会话正在压缩，无法同时删除，请完成后重试");
}

}  // namespace
}  // namespace hadrel::core
