#include <cwctype>

#include <locale.h>

#include "../text_chars.hpp"

namespace hadrel::agent_core::text_chars {

std::string unicode_lower(std::string_view text) {
  // Created once and never changed, so sharing it is safe.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return util::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = util::next_code_point(text, pos);
    util::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
  }
  return out;
}

}  // namespace hadrel::agent_core::text_chars
