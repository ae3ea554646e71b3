#include "std_base64.hpp"

#include <fmt/format.h>

namespace hadrel::credentials::std_base64 {

namespace std_base64_detail {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace std_base64_detail

std::string encode_unpadded(std::span<const std::uint8_t> bytes) {
  using std_base64_detail::kAlphabet;
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

TextResult<SecretBytes> decode_unpadded(std::string_view text) {
  using std_base64_detail::sextet;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (sextet(c) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  SecretBytes out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t v = (std::uint32_t(sextet(static_cast<unsigned char>(text[i]))) << 18) |
                            (std::uint32_t(sextet(static_cast<unsigned char>(text[i + 1]))) << 12) |
                            (std::uint32_t(sextet(static_cast<unsigned char>(text[i + 2]))) << 6) |
                            std::uint32_t(sextet(static_cast<unsigned char>(text[i + 3])));
    out.data()[o++] = static_cast<std::uint8_t>(v >> 16);
    out.data()[o++] = static_cast<std::uint8_t>(v >> 8);
    out.data()[o++] = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = text.size() - i;
  if (rest >= 2) {
    std::uint32_t v = (std::uint32_t(sextet(static_cast<unsigned char>(text[i]))) << 18) |
                      (std::uint32_t(sextet(static_cast<unsigned char>(text[i + 1]))) << 12);
    if (rest == 3) v |= std::uint32_t(sextet(static_cast<unsigned char>(text[i + 2]))) << 6;
    // Bits past the last whole byte must be zero, so each key has one text form.
    const std::uint32_t unused_mask = rest == 2 ? 0xFFFFu : 0xFFu;
    if ((v & unused_mask) != 0) {
      const std::size_t last = text.size() - 1;
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    out.data()[o++] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) out.data()[o++] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace hadrel::credentials::std_base64
