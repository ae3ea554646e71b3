// JPEG decoding with libjpeg-turbo. As with libpng, errors arrive by longjmp,
// so each libjpeg stage runs in a function without C++ objects across setjmp.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "raster_decoders.hpp"

namespace hadrel::agent_core::raster_decoders {

namespace jpeg_read_detail {

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

struct JpegReadState {
  jpeg_decompress_struct info;
  JpegErrorManager error;
  bool cmyk = false;
};

void on_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

void on_output_message(j_common_ptr) {}

bool create(JpegReadState* state) {
  if (setjmp(state->error.jump)) return false;
  jpeg_create_decompress(&state->info);
  return true;
}

bool read_header(JpegReadState* state, std::string_view bytes) {
  if (setjmp(state->error.jump)) return false;
  jpeg_mem_src(&state->info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&state->info, JPEG_APP0 + 1, 0xFFFF);
  state->info.mem->max_memory_to_use = static_cast<long>(kPixelBudgetBytes);
  jpeg_read_header(&state->info, TRUE);
  if (state->info.image_width > kDecoderMaxSide || state->info.image_height > kDecoderMaxSide) {
    std::snprintf(state->error.message, sizeof state->error.message, "image dimensions %ux%u exceed the limit of %u",
                  state->info.image_width, state->info.image_height, kDecoderMaxSide);
    return false;
  }
  switch (state->info.jpeg_color_space) {
    case JCS_GRAYSCALE: state->info.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK:
      state->info.out_color_space = JCS_CMYK;
      state->cmyk = true;
      break;
    default: state->info.out_color_space = JCS_RGB; break;
  }
  jpeg_calc_output_dimensions(&state->info);
  return true;
}

// Adobe CMYK is stored inverted; multiply back to RGB.
void cmyk_row_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const unsigned k = in[4 * x + 3];
    for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<std::uint8_t>(in[4 * x + c] * k / 255);
  }
}

bool read_pixels(JpegReadState* state, std::uint8_t* pixels, std::uint8_t* cmyk_row) {
  if (setjmp(state->error.jump)) return false;
  jpeg_start_decompress(&state->info);
  const std::size_t stride = static_cast<std::size_t>(state->info.output_width) * (state->cmyk ? 3 : state->info.output_components);
  while (state->info.output_scanline < state->info.output_height) {
    std::uint8_t* target = pixels + stride * state->info.output_scanline;
    JSAMPROW row = state->cmyk ? cmyk_row : target;
    if (jpeg_read_scanlines(&state->info, &row, 1) != 1) {
      std::snprintf(state->error.message, sizeof state->error.message, "scanline could not be read");
      return false;
    }
    if (state->cmyk) cmyk_row_to_rgb(cmyk_row, target, state->info.output_width);
  }
  jpeg_finish_decompress(&state->info);
  return true;
}

std::uint8_t orientation_of(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6) continue;
    const std::string_view data(reinterpret_cast<const char*>(marker->data), marker->data_length);
    if (data.starts_with(std::string_view("Exif\0\0", 6))) return exif_orientation(data);
  }
  return 1;
}

}  // namespace jpeg_read_detail

std::expected<DecodedRaster, std::string> decode_jpeg(std::string_view bytes) {
  namespace d = jpeg_read_detail;
  auto state = std::make_unique<d::JpegReadState>();
  state->info.err = jpeg_std_error(&state->error.base);
  state->error.base.error_exit = d::on_error_exit;
  state->error.base.output_message = d::on_output_message;
  if (!d::create(state.get())) return prefixed_error(kInitFailed, state->error.message);
  struct Destroy {
    jpeg_decompress_struct& info;
    ~Destroy() { jpeg_destroy_decompress(&info); }
  } destroy{state->info};
  if (!d::read_header(state.get(), bytes)) return prefixed_error(kInitFailed, state->error.message);

  const std::uint32_t width = state->info.output_width;
  const std::uint32_t height = state->info.output_height;
  const std::size_t channels = state->cmyk ? 3 : static_cast<std::size_t>(state->info.output_components);
  auto lease = reserve_decoded(static_cast<std::uint64_t>(width) * height * channels);
  if (!lease) return std::unexpected(lease.error());

  DecodedRaster out;
  out.codec = RasterCodec::jpeg;
  out.orientation = d::orientation_of(state->info);
  out.image.width = width;
  out.image.height = height;
  out.image.layout = channels == 1 ? PixelLayout::luma8 : PixelLayout::rgb8;
  out.image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  std::vector<std::uint8_t> cmyk_row(state->cmyk ? static_cast<std::size_t>(width) * 4 : 0);
  if (!d::read_pixels(state.get(), out.image.pixels.data(), cmyk_row.data())) {
    return prefixed_error(kPixelsFailed, state->error.message);
  }
  out.lease = std::move(*lease);
  return out;
}

}  // namespace hadrel::agent_core::raster_decoders
