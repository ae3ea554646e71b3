#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/delivery/produced_files.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

#include "delivery_fixture.hpp"

namespace hadrel::app::agent_delivery::delivery_test {
namespace {

TEST(ProducedFileParts, WrittenSkippedAndDeleted) {
  EXPECT_EQ(produced_file_of({{"path", "/w/a.txt"}, {"size", 1}}), ProducedFile{ProducedWritten{"/w/a.txt"}});
  EXPECT_EQ(produced_file_of({{"skipped", true}, {"scope", "ENTRY_CAP"}, {"reason", "/w/outputs"}}),
            ProducedFile(ProducedSkipped{"ENTRY_CAP", "/w/outputs"}));
  EXPECT_EQ(produced_file_of({{"deleted", true}, {"path", "/w/b"}}), ProducedFile{ProducedDeleted{"/w/b"}});
  EXPECT_EQ(produced_file_of({{"path", ""}}), std::nullopt);
  EXPECT_EQ(produced_file_of(nlohmann::json::array()), std::nullopt);
}

using ProducedFiles = DeliveryTaskFixture;

TEST_F(ProducedFiles, WrittenFilesBecomeCandidatesAndSkippedPartsANoteWhilePending) {
  const std::string a = write("outputs/a.docx", "PK");
  tools_core::ToolOutput output = tools_core::tool_output_text("(exit 0)");
  output.artifacts = {{{"path", a}, {"size", 2}},
                      {{"skipped", true}, {"scope", "DEPTH_CAP"}, {"reason", "/w/outputs/deep"}},
                      {{"deleted", true}, {"path", "/w/outputs/old.docx"}}};
  EXPECT_EQ(follow_up_produced_files(task_, output), std::nullopt);
  EXPECT_TRUE(state_->produced_files);
  EXPECT_EQ(state_->candidate_paths.paths(), (std::vector<std::string>{a}));
  EXPECT_EQ(ledger_->snapshot().size(), 1U);
  const std::string note = "[产物扫描] 已跳过部分文件或子树（DEPTH_CAP）：/w/outputs/deep。其它候选仍会登记，不会因此判定交付失败。";
  EXPECT_EQ(task_.system_notes, (std::vector<std::string>{note}));
  // The same note is not added while it is still pending; once taken, it may come again.
  EXPECT_EQ(follow_up_produced_files(task_, output), std::nullopt);
  EXPECT_EQ(task_.system_notes.size(), 1U);
  task_.system_notes.clear();
  EXPECT_EQ(follow_up_produced_files(task_, output), std::nullopt);
  EXPECT_EQ(task_.system_notes.size(), 1U);
  // An outcome without file parts changes nothing.
  state_->produced_files = false;
  EXPECT_EQ(follow_up_produced_files(task_, tools_core::tool_output_text("ok")), std::nullopt);
  EXPECT_FALSE(state_->produced_files);
}

TEST_F(ProducedFiles, AFileThatCannotBeRegisteredStopsTheDispatch) {
  if (beside_workspace_is_writable()) GTEST_SKIP() << "the test folder lies in a temporary folder every run may write";
  // Outside the workspace the run's sandbox refuses the write.
  tools_core::ToolOutput output = tools_core::tool_output_text("(exit 0)");
  output.artifacts = {{{"path", write("../outside/a.docx", "PK")}}};
  const auto stop = follow_up_produced_files(task_, output);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "DELIVERY_UNVERIFIED");
  EXPECT_TRUE(stop->message.starts_with("无法安全收敛命令交付候选：")) << stop->message;
  EXPECT_GT(stop->message.size(), std::string_view("无法安全收敛命令交付候选：").size());
  EXPECT_TRUE(state_->candidate_paths.paths().empty());
}

}  // namespace
}  // namespace hadrel::app::agent_delivery::delivery_test
