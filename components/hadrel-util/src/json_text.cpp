#include <hadrel_util/json_text.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::util {
namespace json_text_detail {

// Printable ASCII without quote or backslash: written as it is, and valid
// UTF-8 without a further look. Keys and most values are such.
bool plain_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
  }
  return true;
}

}  // namespace json_text_detail

bool append_json_string(std::string& out, std::string_view text) {
  if (json_text_detail::plain_ascii(text)) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    out[at] = '"';
    text.copy(out.data() + at + 1, text.size());
    out.back() = '"';
    return true;
  }
  if (!is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
  return true;
}

}  // namespace hadrel::util
