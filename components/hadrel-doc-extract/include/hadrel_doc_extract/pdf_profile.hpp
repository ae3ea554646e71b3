// A quick profile of a PDF file from its bytes: whether it is a PDF at all and
// how many pages it declares (page objects, or the page tree's count when the
// objects are compressed). Text extraction is not part of this build.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hadrel::doc_extract {

struct PdfProfile {
  std::uint32_t page_count = 0;
  std::string text;  // empty: no text extraction in this build
};

// "not a PDF document" when the header is missing.
std::expected<PdfProfile, std::string> parse_pdf_profile(std::string_view bytes);

}  // namespace hadrel::doc_extract
