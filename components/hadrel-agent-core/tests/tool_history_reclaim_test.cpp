#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <hadrel_agent_core/context/compact_view.hpp>
#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_agent_core/context/tool_history_reclaim.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::agent_core {
namespace {

class ScratchRoot {
 public:
  ScratchRoot() {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    path = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           ("reclaim-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(path);
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A tool result text whose receipt names an archived full output.
std::string archived_text(const std::filesystem::path& file, std::string_view full, bool complete = true) {
  OutputProjectionReceipt receipt;
  receipt.full_output_ref = file.string();
  receipt.archive_complete = complete;
  receipt.original_bytes = full.size();
  receipt.coverage = std::string(kCoverageHeadTailPreview);
  receipt.archive_sha256 = util::sha256_hex(full);
  return "preview" + std::string(kReceiptMarker) + serialize_output_receipt(receipt);
}

repos::MessageRecord memo_message(std::string content, std::vector<std::string> arguments = {}) {
  repos::MessageRecord message;
  message.content = std::move(content);
  if (!arguments.empty()) {
    message.tool_calls.emplace();
    for (auto& text : arguments) message.tool_calls->push_back(repos::ToolCall{"c", "t", std::move(text), std::nullopt});
  }
  return message;
}

// One memo over a history that grows, is edited, pruned, compacted, shrinks
// and regrows: every answer equals a fresh count.
TEST(MessageTokenMemo, EveryStepEqualsAFreshCount) {
  using History = std::vector<repos::MessageRecord>;
  const History grown = {memo_message("goal: 整理报告"), memo_message("", {R"({"path":"a.txt"})"}),
                         memo_message(std::string(300, 'x')), memo_message("done")};
  History edited = grown;
  edited[2].content = "[pruned]";
  History args_changed = grown;
  (*args_changed[1].tool_calls)[0].arguments = R"({"path":"b/长文件名.txt"})";
  History call_added = grown;
  call_added[1].tool_calls->push_back(repos::ToolCall{"d", "t", "{}", std::nullopt});
  History calls_dropped = grown;
  calls_dropped[1].tool_calls.reset();
  const History compacted = {memo_message("summary of earlier work"), grown[3]};
  const History steps[] = {{},         {grown[0]}, grown,         edited,   grown, args_changed, call_added,
                           calls_dropped, compacted, {},          grown,    {memo_message("")}, {memo_message(""), memo_message("")}};
  MessageTokenMemo memo;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(memo.estimate(steps[i]), estimate_message_tokens(steps[i])) << "step " << i;
  }
}

TEST(ArchiveVerification, ChecksTheArchivedOutputAgainstItsReceipt) {
  ScratchRoot root;
  const ArchiveRoot archive{root.path, "s1"};
  const auto dir = tool_output_archive_dir(root.path, "s1");
  std::filesystem::create_directories(dir);
  const std::string full = "the whole output";
  std::ofstream(dir / "call.txt") << full;
  std::ofstream(root.path / "outside.txt") << full;
  using Kind = ArchiveVerification::Kind;

  EXPECT_EQ(verify_output_archive("plain text", archive).kind, Kind::no_receipt);
  const auto verified = verify_output_archive(archived_text(dir / "call.txt", full), archive);
  EXPECT_EQ(verified.kind, Kind::verified);
  EXPECT_EQ(verified.archive_sha256, util::sha256_hex(full));
  EXPECT_EQ(verified.size, full.size());

  struct Case {
    std::string name;
    std::string text;
    std::optional<ArchiveRoot> root;
  };
  const std::vector<Case> refused{
      {"no root", archived_text(dir / "call.txt", full), std::nullopt},
      {"outside the folder", archived_text(root.path / "outside.txt", full), archive},
      {"escaping upwards", archived_text(dir / ".." / ".." / ".." / "outside.txt", full), archive},
      {"missing file", archived_text(dir / "gone.txt", full), archive},
      {"incomplete archive", archived_text(dir / "call.txt", full, false), archive},
      {"other content", archived_text(dir / "call.txt", "different text!!"), archive},
  };
  for (const auto& c : refused) EXPECT_EQ(verify_output_archive(c.text, c.root).kind, Kind::unverifiable) << c.name;
}

TEST(ArchiveVerification, AnIdentityMatchesOnlyItsOwnOutcome) {
  PruneFreezeIdentity with_archive{"src", "abc", "read_file", false, "m1", 10};
  PruneFreezeIdentity no_receipt{"src", std::nullopt, "read_file", false, "m1", std::nullopt};
  using Kind = ArchiveVerification::Kind;
  EXPECT_TRUE(identity_matches_archive({Kind::verified, "abc", 10}, with_archive));
  EXPECT_FALSE(identity_matches_archive({Kind::verified, "abc", 11}, with_archive));
  EXPECT_FALSE(identity_matches_archive({Kind::verified, "abd", 10}, with_archive));
  EXPECT_FALSE(identity_matches_archive({Kind::unverifiable, std::nullopt, 0}, no_receipt));
  EXPECT_TRUE(identity_matches_archive({Kind::no_receipt, std::nullopt, 0}, no_receipt));
  EXPECT_FALSE(identity_matches_archive({Kind::no_receipt, std::nullopt, 0}, with_archive));
}

TEST(PruneFreezeLedgerFile, IsWrittenInItsFieldOrderAndReadBack) {
  ScratchRoot root;
  std::map<std::string, std::string> replacements{{"c2", "short"}, {"c1", "text"}};
  std::map<std::string, PruneFreezeIdentity> identities{
      {"c1", {"aa", std::nullopt, "read_file", std::nullopt, "m1", std::nullopt}},
      {"c2", {"bb", "cc", "grep_files", false, "m2", 42}}};
  ASSERT_TRUE(write_prune_freeze_ledger(root.path, "s1", replacements, identities, 7));
  std::ifstream in(prune_freeze_ledger_path(root.path, "s1"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({
  "replacements": {
    "c1": "text",
    "c2": "short"
  },
  "identities": {
    "c1": {
      "sourceSha256": "aa",
      "toolName": "read_file",
      "toolIsError": null,
      "messageId": "m1"
    },
    "c2": {
      "sourceSha256": "bb",
      "archiveSha256": "cc",
      "toolName": "grep_files",
      "toolIsError": false,
      "messageId": "m2",
      "originalBytes": 42
    }
  },
  "updatedAt": 7
})");
  const auto back = read_prune_freeze_ledger(root.path, "s1");
  EXPECT_EQ(back.replacements, replacements);
  EXPECT_EQ(back.identities, identities);
  EXPECT_EQ(back.updated_at, 7U);
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path / "sessions" / "s1")) ++files;
  EXPECT_EQ(files, 1U);
}

TEST(PruneFreezeLedgerFile, AFailedCommitLeavesNoTemporaryFile) {
  ScratchRoot root;
  // A folder in the ledger's place cannot be replaced by the rename.
  const auto target = prune_freeze_ledger_path(root.path, "s1");
  std::filesystem::create_directories(target / "occupied");
  EXPECT_FALSE(write_prune_freeze_ledger(root.path, "s1", {{"c1", "new"}}, {}, 2));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"prune-freeze.json"});
}

TEST(CompactViewFile, RoundTripsAndRendersTheViewBeforeTheKeptMessages) {
  ScratchRoot root;
  CompactView view{"summary text", "m3", 1234, std::nullopt, std::nullopt,
                   nlohmann::json{{"messages", nlohmann::json::array({{{"messageId", "m1"}, {"createdAt", 5}, {"text", "do it"}, {"omittedChars", 0}}})},
                                  {"omittedMessages", 2}}};
  ASSERT_TRUE(write_compact_view(root.path, "s1", view));
  const auto back = read_compact_view(root.path, "s1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, view);

  std::vector<repos::MessageRecord> messages(5);
  for (int i = 0; i < 5; ++i) messages[i].id = "m" + std::to_string(i);
  auto rendered = render_compact_view(messages, view);
  ASSERT_EQ(rendered.size(), 3U);
  EXPECT_EQ(rendered[0].id, "compact-view-1234");
  EXPECT_NE(rendered[0].content.find("summary text"), std::string::npos);
  EXPECT_NE(rendered[0].content.find("[用户消息 m1，时间 5]\ndo it\n"), std::string::npos);
  EXPECT_EQ(rendered[0].content.find("该消息省略"), std::string::npos);
  EXPECT_NE(rendered[0].content.find("另有 2 条较早用户消息未全文投影。"), std::string::npos);
  EXPECT_EQ(rendered[1].id, "m3");

  // A first kept message that is gone keeps the last 12.
  std::vector<repos::MessageRecord> many(20);
  for (int i = 0; i < 20; ++i) many[i].id = "n" + std::to_string(i);
  EXPECT_EQ(render_compact_view(many, view).size(), 13U);
  EXPECT_FALSE(read_compact_view(root.path, "other"));
}

}  // namespace
}  // namespace hadrel::agent_core
