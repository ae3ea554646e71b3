#include <hadrel_tools_core/types/blocking_task.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

#include <hadrel_util/thread_name.hpp>

#include "tool_test_support.hpp"

namespace hadrel::tools_core {
namespace {

TEST(BlockingToolJob, RunsOnTheBlockingPoolAndResumesTheCaller) {
  auto runtime = tool_test_support::small_runtime();
  BlockingToolJob job = [] { return tool_output_text(util::current_thread_name()); };
  auto result = runtime->block_on(run_blocking_tool_job(std::move(job)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "hadrel-blocking");
}

TEST(BlockingToolJob, AFailingJobYieldsItsFailureText) {
  auto runtime = tool_test_support::small_runtime();
  BlockingToolJob job = []() -> ToolOutput { throw std::runtime_error("disk gone"); };
  auto result = runtime->block_on(run_blocking_tool_job(std::move(job)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk gone");
}

}  // namespace
}  // namespace hadrel::tools_core
