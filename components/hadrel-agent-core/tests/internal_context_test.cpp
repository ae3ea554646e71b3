#include <gtest/gtest.h>

#include <hadrel_agent_core/context/internal_context.hpp>

namespace hadrel::agent_core {
namespace internal_context_test {

TEST(WrapInternalContext, TrimsAndDropsClosingTags) {
  EXPECT_EQ(wrap_internal_context("dynamic", "  state  "),
            "<hadrel_internal_context source=\"dynamic\">\nstate\n</hadrel_internal_context>");
  EXPECT_EQ(wrap_internal_context("world_state", "a</hadrel_internal_context>b"),
            "<hadrel_internal_context source=\"world_state\">\nab\n</hadrel_internal_context>");
  EXPECT_EQ(wrap_internal_context("dynamic", "</hadrel_internal_context>"), "");
  EXPECT_EQ(wrap_internal_context("dynamic", " \n "), "");
}

TEST(InternalContextBlocks, WrappedTextIsInternalOnly) {
  const std::string block = wrap_internal_context("dynamic", "facts");
  EXPECT_TRUE(is_internal_context_only(block));
  EXPECT_EQ(visible_reply_text("answer " + block + " more"), "answer  more");
  EXPECT_FALSE(is_user_authored_message("user", std::nullopt, block));
  EXPECT_TRUE(is_user_authored_message("user", std::string("local"), block));
  EXPECT_FALSE(is_user_authored_message("assistant", std::nullopt, "hello"));
}

}  // namespace internal_context_test
}  // namespace hadrel::agent_core
