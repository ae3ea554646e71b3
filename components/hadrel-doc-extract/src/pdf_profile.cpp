#include <hadrel_doc_extract/pdf_profile.hpp>

#include <algorithm>
#include <cctype>

namespace hadrel::doc_extract {
namespace pdf_profile_detail {

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  return at;
}

// "/Type /Page" objects; "/Type /Pages" is the tree, not a page.
std::uint32_t count_page_objects(std::string_view bytes) {
  std::uint32_t pages = 0;
  for (std::size_t at = bytes.find("/Type"); at != std::string_view::npos; at = bytes.find("/Type", at + 1)) {
    std::size_t next = skip_space(bytes, at + 5);
    if (bytes.substr(next, 5) != "/Page") continue;
    next += 5;
    if (next < bytes.size() && is_name_char(bytes[next])) continue;
    ++pages;
  }
  return pages;
}

// The largest "/Count N" of the page tree.
std::uint32_t largest_count(std::string_view bytes) {
  std::uint32_t best = 0;
  for (std::size_t at = bytes.find("/Count"); at != std::string_view::npos; at = bytes.find("/Count", at + 1)) {
    std::size_t next = skip_space(bytes, at + 6);
    std::uint64_t value = 0;
    bool digits = false;
    while (next < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[next])) != 0 && value < 1'000'000) {
      value = value * 10 + static_cast<std::uint64_t>(bytes[next] - '0');
      digits = true;
      ++next;
    }
    if (digits) best = std::max(best, static_cast<std::uint32_t>(value));
  }
  return best;
}

}  // namespace pdf_profile_detail

std::expected<PdfProfile, std::string> parse_pdf_profile(std::string_view bytes) {
  const auto header = bytes.substr(0, 1024).find("%PDF-");
  if (header == std::string_view::npos) return std::unexpected(std::string("not a PDF document"));
  PdfProfile profile;
  profile.page_count =
      std::max(pdf_profile_detail::count_page_objects(bytes), pdf_profile_detail::largest_count(bytes));
  return profile;
}

}  // namespace hadrel::doc_extract
