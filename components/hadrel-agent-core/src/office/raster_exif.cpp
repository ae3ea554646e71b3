// The one EXIF tag the vision path needs: orientation (0x0112) of IFD0.
#include "raster_decoders.hpp"

namespace hadrel::agent_core::raster_decoders {

namespace exif_detail {

struct TiffReader {
  std::string_view data;
  bool little = true;

  bool has(std::size_t at, std::size_t count) const { return at <= data.size() && data.size() - at >= count; }
  std::uint32_t u16(std::size_t at) const {
    const auto b0 = static_cast<std::uint32_t>(static_cast<unsigned char>(data[at]));
    const auto b1 = static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1]));
    return little ? (b0 | b1 << 8) : (b0 << 8 | b1);
  }
  std::uint32_t u32(std::size_t at) const {
    return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  }
};

}  // namespace exif_detail

std::uint8_t exif_orientation(std::string_view exif) {
  if (exif.starts_with(std::string_view("Exif\0\0", 6))) exif.remove_prefix(6);
  exif_detail::TiffReader tiff{exif};
  if (!tiff.has(0, 8)) return 1;
  if (exif.starts_with("II")) {
    tiff.little = true;
  } else if (exif.starts_with("MM")) {
    tiff.little = false;
  } else {
    return 1;
  }
  if (tiff.u16(2) != 42) return 1;
  const std::size_t ifd = tiff.u32(4);
  if (!tiff.has(ifd, 2)) return 1;
  const std::size_t count = tiff.u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (!tiff.has(entry, 12)) return 1;
    if (tiff.u16(entry) != 0x0112) continue;
    // SHORT, one value, stored in the first two bytes of the value field.
    if (tiff.u16(entry + 2) != 3) return 1;
    const std::uint32_t value = tiff.u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<std::uint8_t>(value) : 1;
  }
  return 1;
}

std::expected<PixelBudgetLease, std::string> reserve_decoded(std::uint64_t decoded_bytes) {
  if (decoded_bytes > kPixelBudgetBytes) return std::unexpected(std::string(kBufferTooLarge));
  return reserve_pixel_budget(decoded_bytes);
}

}  // namespace hadrel::agent_core::raster_decoders
