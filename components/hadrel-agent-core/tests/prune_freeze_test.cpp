#include <hadrel_agent_core/context/prune_freeze.hpp>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/output_receipt.hpp>

#include "message_builders.hpp"
#include "scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

using namespace test_support;

std::string archived(std::string body, std::string ref = "/data/out.txt", bool complete = true) {
  OutputProjectionReceipt receipt;
  receipt.full_output_ref = std::move(ref);
  receipt.archive_complete = complete;
  receipt.original_bytes = 99999;
  receipt.coverage = "head-tail-preview";
  return body + std::string(kReceiptMarker) + serialize_output_receipt(receipt);
}

// History: [old user, call c1 + its result `old_result`, padding results that
// use up the protected budget, two newer user turns].
std::vector<repos::MessageRecord> history_with(std::string old_result, std::string tool = "read_file",
                                               std::optional<bool> is_error = false) {
  std::vector<repos::MessageRecord> h;
  h.push_back(user_message("first"));
  h.push_back(assistant_calls({{"c1", tool}}));
  h.push_back(tool_message("c1", std::move(old_result), is_error));
  h.push_back(user_message("second"));
  h.push_back(assistant_calls({{"pad", "grep_files"}}));
  h.push_back(tool_message("pad", std::string(120'000, 'p')));  // ~34286 tokens: budget used
  h.push_back(user_message("third"));
  return h;
}

TEST(PruneFreeze, OldArchivedResultBecomesThePointerAndLongResultsAPreview) {
  const std::string old = archived(std::string(5000, 'x'));
  auto on = project_old_tool_outputs(history_with(old), ProjectionMode::on, ProjectionMode::off);
  EXPECT_EQ(on.pointer_replaced, 1U);
  EXPECT_TRUE(on.messages[2].content.starts_with(std::string(kPruneFreezePointerText) +
                                                 "\n[按 fullOutputRef 用 read_file/grep 读取已保存输出；不要为恢复原文重复执行原工具。]"));
  EXPECT_TRUE(has_complete_absolute_archive(on.messages[2].content));
  EXPECT_EQ(on.messages[5].content.size(), 120'000U);  // protected

  auto shadow = project_old_tool_outputs(history_with(old), ProjectionMode::shadow, ProjectionMode::off);
  EXPECT_EQ(shadow.pointer_replaced, 0U);
  EXPECT_EQ(shadow.previewed, 1U);
  EXPECT_NE(shadow.messages[2].content.find("[中间内容已省略"), std::string::npos);

  auto plain = project_old_tool_outputs(history_with(std::string(4000, 'y')), ProjectionMode::on, ProjectionMode::off);
  EXPECT_EQ(plain.previewed, 1U);
  EXPECT_LT(plain.messages[2].content.size(), 2500U);
  EXPECT_GT(plain.tokens_saved, 0U);
  auto short_one = project_old_tool_outputs(history_with(std::string(3000, 'y')), ProjectionMode::on, ProjectionMode::off);
  EXPECT_EQ(short_one.previewed, 0U);
  EXPECT_EQ(short_one.messages[2].content.size(), 3000U);
}

TEST(PruneFreeze, ExemptToolsErrorsAndMissingFlagsAreLeftAlone) {
  const std::string long_text(4000, 'z');
  for (const auto& history : {history_with(long_text, "finish"), history_with(long_text, "ask_user"),
                              history_with(long_text, "read_file", true),
                              history_with(long_text, "read_file", std::nullopt)}) {
    auto out = project_old_tool_outputs(history, ProjectionMode::on, ProjectionMode::on);
    EXPECT_EQ(out.messages, history);
    EXPECT_EQ(out.previewed + out.pointer_replaced + out.late_replaced, 0U);
  }
  EXPECT_EQ(project_old_tool_outputs(history_with(long_text), ProjectionMode::off, ProjectionMode::on).previewed, 0U);
}

TEST(PruneFreeze, FewerThanTwoUserMessagesMarkNothingForThePointerPass) {
  auto history = history_with(std::string(4000, 'z'));
  history.erase(history.begin() + 6);
  history.erase(history.begin() + 3);
  auto out = project_old_tool_outputs(history, ProjectionMode::on, ProjectionMode::off);
  EXPECT_EQ(out.previewed, 0U);
  EXPECT_EQ(out.messages, history);
}

TEST(PruneFreeze, LatePassCountsInShadowAndAppliesWhenOn) {
  std::vector<repos::MessageRecord> h;
  h.push_back(user_message("only"));
  h.push_back(assistant_calls({{"late", "read_file"}}));
  h.push_back(tool_message("late", archived(std::string(6000, 'l'))));
  h.push_back(assistant_calls({{"pad", "read_file"}}));
  h.push_back(tool_message("pad", std::string(120'000, 'p')));
  for (int i = 0; i < 8; ++i) h.push_back(assistant_calls({{"n" + std::to_string(i), "glob_files"}}));
  auto shadow = project_old_tool_outputs(h, ProjectionMode::on, ProjectionMode::shadow);
  EXPECT_EQ(shadow.late_replaced, 1U);
  EXPECT_GT(shadow.late_tokens_saved, 0U);
  EXPECT_EQ(shadow.messages, h);
  auto on = project_old_tool_outputs(h, ProjectionMode::on, ProjectionMode::on);
  EXPECT_EQ(on.late_replaced, 1U);
  EXPECT_TRUE(on.messages[2].content.starts_with(kPruneFreezePointerText));
}

TEST(PruneFreeze, ReprojectKeepsSavedFooterOrEnvelope) {
  EXPECT_EQ(reproject_output("long\n[完整输出已保存] path=/tmp/a", "short"), "short\n[完整输出已保存] path=/tmp/a");
  EXPECT_EQ(reproject_output("plain", "short"), "short");
  OutputProjectionReceipt partial;
  partial.full_output_ref = "/a";
  partial.coverage = "indexed-pointer";
  const std::string old = "body" + std::string(kReceiptMarker) + serialize_output_receipt(partial);
  EXPECT_EQ(reproject_output(old, archived("new")),
            "new\n[fullOutputRef 仅保留部分归档，不能恢复完整原文；不要为恢复原文重复执行原工具。]" +
                std::string(kReceiptMarker) + serialize_output_receipt(partial));
  EXPECT_FALSE(has_complete_absolute_archive(archived("x", "relative/out.txt")));
  EXPECT_FALSE(has_complete_absolute_archive(archived("x", "/abs", false)));
}

TEST(PruneFreeze, SwitchAndLedgerReader) {
  ::setenv(kPruneFreezeEnv, " OFF ", 1);
  EXPECT_FALSE(prune_freeze_enabled());
  ::setenv(kPruneFreezeEnv, "2", 1);
  EXPECT_TRUE(prune_freeze_enabled());
  ::unsetenv(kPruneFreezeEnv);
  EXPECT_TRUE(prune_freeze_enabled());

  const auto root = make_scratch_dir("prune-freeze");
  EXPECT_TRUE(read_prune_freeze_ledger(root, "s").replacements.empty());
  std::filesystem::create_directories(root / "sessions" / "s");
  {
    std::ofstream(prune_freeze_ledger_path(root, "s")) << R"({
  "replacements": {"k1": "text"},
  "identities": {"k1": {"sourceSha256": "aa", "archiveSha256": null, "toolName": "read_file",
                        "toolIsError": false, "messageId": "m1", "originalBytes": 12}},
  "updatedAt": 42
})";
  }
  auto ledger = read_prune_freeze_ledger(root, "s");
  EXPECT_EQ(ledger.replacements.at("k1"), "text");
  EXPECT_EQ(ledger.identities.at("k1").message_id, "m1");
  EXPECT_EQ(ledger.identities.at("k1").original_bytes, 12U);
  EXPECT_EQ(ledger.updated_at, 42U);
  { std::ofstream(prune_freeze_ledger_path(root, "s")) << R"({"identities": {}})"; }
  EXPECT_TRUE(read_prune_freeze_ledger(root, "s").identities.empty());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace hadrel::agent_core
