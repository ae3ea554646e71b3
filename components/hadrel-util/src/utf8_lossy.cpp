#include <hadrel_util/utf8_lossy.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::util {
namespace utf8_lossy_detail {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct ByteRange {
  unsigned char lo;
  unsigned char hi;
};

// Number of bytes of a well-formed sequence starting at `i`, or 0 with
// `consumed` set to the length of the maximal ill-formed subpart to replace.
std::size_t well_formed_length(std::string_view s, std::size_t i, std::size_t& consumed) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  ByteRange second{0x80, 0xBF};
  std::size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, second = {0xA0, 0xBF};
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3, second = {0x80, 0x9F};
  } else if (b0 == 0xF0) {
    len = 4, second = {0x90, 0xBF};
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, second = {0x80, 0x8F};
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const ByteRange range = k == 1 ? second : ByteRange{0x80, 0xBF};
    if (i + k >= s.size()) {
      consumed = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < range.lo || b > range.hi) {
      consumed = k;
      return 0;
    }
  }
  return len;
}

}  // namespace utf8_lossy_detail

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    std::size_t consumed = 0;
    const std::size_t len = utf8_lossy_detail::well_formed_length(bytes, i, consumed);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(utf8_lossy_detail::kReplacement);
      i += consumed;
    }
  }
  return out;
}

}  // namespace hadrel::util
