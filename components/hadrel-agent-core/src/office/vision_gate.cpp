#include <hadrel_agent_core/office/vision_gate.hpp>

namespace hadrel::agent_core {

namespace vision_gate_detail {

std::uint32_t at(std::string_view b, std::size_t i) noexcept { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) noexcept { return at(b, i) << 8 | at(b, i + 1); }
std::uint32_t be32(std::string_view b, std::size_t i) noexcept { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le16(std::string_view b, std::size_t i) noexcept { return at(b, i) | at(b, i + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t i) noexcept { return le16(b, i) | at(b, i + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t i) noexcept { return le24(b, i) | at(b, i + 3) << 24; }

bool is_start_of_frame(std::uint32_t marker) noexcept {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace vision_gate_detail

std::pair<std::uint32_t, std::uint32_t> sniff_image_dimensions(std::string_view b) noexcept {
  namespace d = vision_gate_detail;
  if (b.size() < 4) return {0, 0};
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.substr(12, 4) == "IHDR") {
    return {d::be32(b, 16), d::be32(b, 20)};
  }
  if (d::at(b, 0) == 0xFF && d::at(b, 1) == 0xD8 && b.size() >= 11) {
    std::size_t pos = 2;
    while (pos + 9 <= b.size()) {
      if (d::at(b, pos) != 0xFF) {
        ++pos;
        continue;
      }
      const std::uint32_t marker = d::at(b, pos + 1);
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
        pos += 2;
      } else if (marker == 0xFF) {
        pos += 1;
      } else if (d::is_start_of_frame(marker)) {
        return {d::be16(b, pos + 7), d::be16(b, pos + 5)};
      } else {
        const std::uint32_t length = d::be16(b, pos + 2);
        if (length < 2) break;
        pos += 2 + length;
      }
    }
  }
  if (b.size() >= 30 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP" && b.substr(12, 3) == "VP8") {
    switch (b[15]) {
      case 'X': return {1 + d::le24(b, 24), 1 + d::le24(b, 27)};
      case 'L':
        if (d::at(b, 20) == 0x2F) {
          const std::uint32_t bits = d::le32(b, 21);
          return {1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF)};
        }
        break;
      case ' ':
        if (d::at(b, 23) == 0x9D && d::at(b, 24) == 0x01 && d::at(b, 25) == 0x2A) {
          return {d::le16(b, 26) & 0x3FFF, d::le16(b, 28) & 0x3FFF};
        }
        break;
      default: break;
    }
  }
  return {0, 0};
}

}  // namespace hadrel::agent_core
