#include <gtest/gtest.h>

#include <hadrel_doc_extract/document_text.hpp>

namespace hadrel::doc_extract {
namespace {

TEST(ContainerMagic, RecognisesTheFourSignatures) {
  EXPECT_TRUE(is_container_magic(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12)));
  EXPECT_TRUE(is_container_magic(std::string_view("PK\x03\x04zz", 6)));
  EXPECT_TRUE(is_container_magic("%PDF-1.7"));
  EXPECT_TRUE(is_container_magic("{\\rtf1"));
  EXPECT_FALSE(is_container_magic("PK\x03"));
  EXPECT_FALSE(is_container_magic("hello world"));
}

TEST(DocumentText, ExtractionAnswersNotAvailable) {
  auto result = extract_document_bytes("x", "docx", ExtractOptions{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "NOT_AVAILABLE_IN_BUILD");
  EXPECT_EQ(extract_document_text("/nonexistent.pdf", ExtractOptions{}).error().code, "NOT_AVAILABLE_IN_BUILD");
}

}  // namespace
}  // namespace hadrel::doc_extract
