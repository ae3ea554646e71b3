#include <gtest/gtest.h>

#include <hadrel_agent_core/context/output_receipt.hpp>

namespace hadrel::agent_core {
namespace output_receipt_test {

const std::string kMarker(kReceiptMarker);
const std::string kBasic =
    R"({"fullOutputRef":"/s/tool-outputs/a.txt","archiveComplete":true,"originalBytes":10,"coverage":"head-tail-preview"})";

TEST(ParseOutputReceipt, ObjectAndArrayForms) {
  const auto object = parse_output_receipt("preview" + kMarker + kBasic);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->full_output_ref, "/s/tool-outputs/a.txt");
  EXPECT_TRUE(object->archive_complete);
  EXPECT_EQ(object->original_bytes, 10u);
  EXPECT_FALSE(object->archive_sha256);
  EXPECT_FALSE(object->capture_complete);
  EXPECT_FALSE(object->continuation);

  const auto array = parse_output_receipt("p" + kMarker + R"( [null,false,7,"indexed-pointer","ab",true,{"resumeOffset":3}] )");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->full_output_ref);
  EXPECT_EQ(array->coverage, "indexed-pointer");
  EXPECT_EQ(array->archive_sha256, "ab");
  EXPECT_EQ(array->capture_complete, true);
  EXPECT_EQ(array->continuation, (nlohmann::json{{"resumeOffset", 3}}));
}

TEST(ParseOutputReceipt, RefusesMalformedTails) {
  const std::string cases[] = {
      "no marker at all",
      "p" + kMarker + kBasic + "\nmore text",
      "p" + kMarker + R"({"archiveComplete":true,"coverage":"head-tail-preview"})",  // no originalBytes
      "p" + kMarker + R"({"archiveComplete":true,"originalBytes":1,"coverage":"full"})",
      "p" + kMarker + R"({"archiveComplete":true,"originalBytes":-1,"coverage":"indexed-pointer"})",
      "p" + kMarker + R"({"archiveComplete":true,"archiveComplete":true,"originalBytes":1,"coverage":"indexed-pointer"})",
      "p" + kMarker + R"([null,false,7,"indexed-pointer"])",
      "p" + kMarker + R"("text")",
      "p" + kMarker + "  ",
      "p\n[hadrel-tool-output:literal:v1]" + kBasic,
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_output_receipt(text)) << text;
}

TEST(ParseOutputReceipt, LastReceiptWinsAndTailLimitIs4096Bytes) {
  const std::string second =
      R"({"fullOutputRef":null,"archiveComplete":false,"originalBytes":2,"coverage":"head-tail-preview"})";
  const auto found = parse_output_receipt("a" + kMarker + kBasic + "\nb" + kMarker + second);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->original_bytes, 2u);

  const std::string padded = kBasic + std::string(kReceiptTailLimit - kBasic.size(), ' ');
  EXPECT_TRUE(parse_output_receipt("p" + kMarker + padded));
  EXPECT_FALSE(parse_output_receipt("p" + kMarker + padded + " "));
}

TEST(RestoreReceiptTail, HintDependsOnTheReceipt) {
  struct Case {
    std::string receipt;
    std::string hint;
  };
  const Case cases[] = {
      {kBasic, "按 fullOutputRef 用 read_file/grep 读取已保存输出"},
      {R"({"fullOutputRef":"/x","archiveComplete":true,"originalBytes":1,"coverage":"indexed-pointer"})",
       "按 search_tool_output 检索归档；按行读须带 lineStart/offset"},
      {R"({"fullOutputRef":null,"archiveComplete":false,"originalBytes":1,"coverage":"head-tail-preview"})",
       "原始输出未保存，当前仅有不完整预览"},
      {R"({"fullOutputRef":"/x","archiveComplete":false,"originalBytes":1,"coverage":"head-tail-preview"})",
       "fullOutputRef 仅保留部分归档，不能恢复完整原文"},
      {R"({"fullOutputRef":"/x","archiveComplete":true,"originalBytes":1,"coverage":"head-tail-preview","continuation":{"resumeOffset":1}})",
       "正文窗口可能已省略；按 continuation.resumeOffset 恢复固定快照，不能用 nextOffset 跳过未读窗口"},
  };
  for (const auto& c : cases) {
    const std::string restored = restore_receipt_tail("full body" + kMarker + c.receipt, "prev");
    EXPECT_EQ(restored, "prev\n[" + c.hint + "；不要为恢复原文重复执行原工具。]" + kMarker + c.receipt);
  }
}

TEST(RestoreReceiptTail, SavedOutputFooterOrNothing) {
  const std::string footer = "\n[完整输出已保存] path=/x/out.txt";
  EXPECT_EQ(restore_receipt_tail("long" + footer, "pre"), "pre" + footer);
  EXPECT_EQ(restore_receipt_tail("long\n[完整输出已保存] path=" + std::string(4097, 'x'), "pre"), "pre");
  EXPECT_EQ(restore_receipt_tail("plain text", "pre"), "pre");
}

}  // namespace output_receipt_test
}  // namespace hadrel::agent_core
