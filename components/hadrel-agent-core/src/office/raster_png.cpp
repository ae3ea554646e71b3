// PNG decoding with libpng. libpng reports errors by longjmp, so each libpng
// stage runs in a small function that holds no C++ object across setjmp; the
// state lives in a struct reached through a pointer.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "raster_decoders.hpp"

namespace hadrel::agent_core::raster_decoders {

namespace png_read_detail {

struct PngReadState {
  std::string_view bytes;
  std::size_t pos = 8;
  char message[256] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
};

void record_message(PngReadState* state, const char* text) {
  std::snprintf(state->message, sizeof state->message, "%s", text ? text : "unknown error");
}

void on_error(png_structp png, png_const_charp text) {
  record_message(static_cast<PngReadState*>(png_get_error_ptr(png)), text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, size_t count) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (state->bytes.size() - state->pos < count) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, state->bytes.data() + state->pos, count);
  state->pos += count;
}

// Creates the reader, applies the limits and reads the header with the
// transformations that give 8- or 16-bit luma, luma-alpha, RGB or RGBA.
bool read_header(PngReadState* state) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_user_limits(state->png, kDecoderMaxSide, kDecoderMaxSide);
  png_set_chunk_malloc_max(state->png, kPixelBudgetBytes);
  png_set_sig_bytes(state->png, 8);
  png_set_read_fn(state->png, state, read_bytes);
  png_read_info(state->png, state->info);
  const int color = png_get_color_type(state->png, state->info);
  const int depth = png_get_bit_depth(state->png, state->info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(state->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(state->png);
  if (png_get_valid(state->png, state->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(state->png);
  if (depth == 16) png_set_swap(state->png);
  png_set_interlace_handling(state->png);
  png_read_update_info(state->png, state->info);
  return true;
}

bool read_pixels(PngReadState* state, png_bytep* rows) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_read_image(state->png, rows);
  return true;
}

std::string message_of(const PngReadState& state) { return std::string(state.message); }

}  // namespace png_read_detail

std::expected<DecodedRaster, std::string> decode_png(std::string_view bytes) {
  namespace d = png_read_detail;
  d::PngReadState state;
  state.bytes = bytes;
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, d::on_error, d::on_warning);
  if (state.png == nullptr) return prefixed_error(kInitFailed, "png_create_read_struct");
  state.info = png_create_info_struct(state.png);
  struct Destroy {
    d::PngReadState& s;
    ~Destroy() { png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr); }
  } destroy{state};
  if (state.info == nullptr) return prefixed_error(kInitFailed, "png_create_info_struct");
  if (!d::read_header(&state)) return prefixed_error(kInitFailed, d::message_of(state));

  const std::uint32_t width = png_get_image_width(state.png, state.info);
  const std::uint32_t height = png_get_image_height(state.png, state.info);
  const int channels = png_get_channels(state.png, state.info);
  const int depth = png_get_bit_depth(state.png, state.info);
  const std::uint64_t row_bytes = png_get_rowbytes(state.png, state.info);
  const std::uint64_t decoded = row_bytes * height;
  auto lease = reserve_decoded(decoded);
  if (!lease) return std::unexpected(lease.error());

  std::uint8_t orientation = 1;
  png_uint_32 exif_length = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(state.png, state.info, &exif_length, &exif) != 0 && exif != nullptr) {
    orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), exif_length));
  }

  DecodedRaster out;
  out.codec = RasterCodec::png;
  out.orientation = orientation;
  out.image.width = width;
  out.image.height = height;
  const bool wide = depth == 16;
  switch (channels) {
    case 1: out.image.layout = wide ? PixelLayout::luma16 : PixelLayout::luma8; break;
    case 2: out.image.layout = wide ? PixelLayout::luma_alpha16 : PixelLayout::luma_alpha8; break;
    case 3: out.image.layout = wide ? PixelLayout::rgb16 : PixelLayout::rgb8; break;
    default: out.image.layout = wide ? PixelLayout::rgba16 : PixelLayout::rgba8; break;
  }
  if (row_bytes != static_cast<std::uint64_t>(width) * layout_pixel_bytes(out.image.layout)) {
    return prefixed_error(kPixelsFailed, "unexpected row layout");
  }
  out.image.pixels.resize(static_cast<std::size_t>(decoded));
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = out.image.pixels.data() + static_cast<std::size_t>(row_bytes) * y;
  if (!d::read_pixels(&state, rows.data())) return prefixed_error(kPixelsFailed, d::message_of(state));
  out.lease = std::move(*lease);
  return out;
}

}  // namespace hadrel::agent_core::raster_decoders
