#include <gtest/gtest.h>

#include <hadrel_doc_extract/pdf_profile.hpp>

namespace hadrel::doc_extract {
namespace {

TEST(PdfProfile, CountsPagesFromObjectsOrTheTree) {
  EXPECT_EQ(parse_pdf_profile("plain text").error(), "not a PDF document");
  EXPECT_EQ(parse_pdf_profile("%PDF-1.4\n<< /Type /Pages /Kids [] /Count 0 >>")->page_count, 0U);
  EXPECT_EQ(parse_pdf_profile("%PDF-1.4\n<</Type/Page>> << /Type /Page /Parent 1 0 R >> <</Type /Pages>>")->page_count,
            2U);
  // Page objects inside compressed streams: the tree's count stands in.
  EXPECT_EQ(parse_pdf_profile("%PDF-1.7\n<< /Type /Catalog >> /Count 12 stream...")->page_count, 12U);
  EXPECT_EQ(parse_pdf_profile("%PDF-1.7\n<< /Type /PageLabel >>")->page_count, 0U);
}

}  // namespace
}  // namespace hadrel::doc_extract
