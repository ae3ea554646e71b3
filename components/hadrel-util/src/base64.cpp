#include <hadrel_util/base64.hpp>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace hadrel::util {
namespace base64_detail {

constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kTable = make_table();

std::string invalid_symbol(std::string_view text, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[offset])),
                     offset);
}

}  // namespace base64_detail

std::expected<std::string, std::string> base64_decode_padded(std::string_view text) {
  namespace d = base64_detail;
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}.", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_len = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const std::int8_t value = d::kTable[static_cast<unsigned char>(text[i])];
    if (value == d::kInvalid) return std::unexpected(d::invalid_symbol(text, i));
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // What is left over must be padding bits only, and zero.
  if (bits > 0 && (acc & ((1u << bits) - 1u)) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned>(static_cast<unsigned char>(text[data_len - 1])),
                                       data_len - 1));
  }
  return out;
}

}  // namespace hadrel::util
