#include <hadrel_lib/commands/runs/task_key_guard.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::runs {
namespace {

repos::Attachment file(std::string path, std::string name, std::int64_t size) {
  repos::Attachment a;
  a.path = std::move(path);
  a.name = std::move(name);
  a.size = size;
  return a;
}

TEST(TaskKey, GoalsNormaliseAndAttachmentOnlyRequestsCountAsOne) {
  EXPECT_EQ(task_key(" s1 ", "  Fix   the LOGIN bug ", {}), "s1|fix the login bug|-");
  EXPECT_EQ(task_key("s1", "fix the login bug", {}), task_key("s1", "Fix\tthe  login bug", {}));

  const std::vector<repos::Attachment> one = {file("/a/report.pdf", "report.pdf", 10)};
  const auto generic = task_key("s1", "", one);
  for (std::string_view goal : {"请处理这些附件", "[用户仅上传了 2 个文件，请基于附件内容回应]",
                                "Please respond based on the attachment content", "（请处理这些附件）",
                                "PLEASE PROCESS THESE ATTACHMENTS"}) {
    EXPECT_EQ(task_key("s1", goal, one), generic) << goal;
  }
  EXPECT_TRUE(generic.starts_with("s1|<generic-attachment>|"));
  // Inside a longer text the English phrase counts only together with "uploaded".
  EXPECT_NE(task_key("s1", "Please respond based on the attachment content and also fix the bug", one), generic);
  EXPECT_EQ(task_key("s1", "The user uploaded 2 files. Please respond based on the attachment content", one), generic);
}

TEST(TaskKey, AttachmentOrderDoesNotMatterButContentDoes) {
  const std::vector<repos::Attachment> ab = {file("/a", "a", 1), file(" /b ", "b", 2)};
  const std::vector<repos::Attachment> ba = {file("/b", " b", 2), file("/a", "a", 1)};
  EXPECT_EQ(task_key("s", "x", ab), task_key("s", "x", ba));
  const std::vector<repos::Attachment> other = {file("/a", "a", 1), file("/b", "b", 3)};
  EXPECT_NE(task_key("s", "x", ab), task_key("s", "x", other));
  EXPECT_EQ(strip_request_asides("fix it (quickly) now （马上）"), "fix it  now");
}

TEST(TaskKey, OneRunPerKeyUntilItEnds) {
  auto first = register_task_key("dup-s", "same goal", {}, "run-1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->registered_now());
  auto again = register_task_key("dup-s", "Same   goal", {}, "run-1");  // the same run starting again
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->registered_now());
  auto refused = register_task_key("dup-s", "same goal", {}, "run-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "已有相同任务进行中（runId=run-1）");
  EXPECT_TRUE(register_task_key("other-session", "same goal", {}, "run-2"));  // released when dropped

  { auto dropped = std::move(again); }  // did not register: the key stays with run-1
  EXPECT_FALSE(register_task_key("dup-s", "same goal", {}, "run-3"));
  first->hand_over();
  release_task_keys("run-1");  // the run ends
  EXPECT_TRUE(register_task_key("dup-s", "same goal", {}, "run-3"));
}

}  // namespace
}  // namespace hadrel::app::runs
