// The three vision encoders (baseline JPEG at quality 90 without chroma
// subsampling, fast adaptive-filter PNG, lossless WebP), each writing through
// the 2 MiB budget writer so an oversized encoding stops early. The libjpeg
// and libpng stages keep no C++ object across their setjmp.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <hadrel_agent_core/office/vision_prepare.hpp>

namespace hadrel::agent_core {

std::expected<void, std::string> VisionBudgetWriter::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (buffer_.size() + bytes.size() > kVisionOutputBudget) return std::unexpected(std::string("vision encoding byte budget"));
  buffer_.append(bytes);
  return {};
}

namespace vision_encode_detail {

// 8-bit samples of one channel value, from any layout.
std::uint8_t sample8(const RasterImage& image, std::size_t index) {
  switch (layout_sample_bytes(image.layout)) {
    case 1: return image.pixels[index];
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, image.pixels.data() + index * 2, 2);
      return static_cast<std::uint8_t>(v >> 8);
    }
    default: {
      float v;
      std::memcpy(&v, image.pixels.data() + index * 4, 4);
      return static_cast<std::uint8_t>(std::clamp(v * 255.0F + 0.5F, 0.0F, 255.0F));
    }
  }
}

// The image as 8-bit RGB (alpha dropped) or RGBA.
std::vector<std::uint8_t> to_rgb8(const RasterImage& image, bool keep_alpha) {
  const std::size_t channels = layout_channels(image.layout);
  const std::size_t out_channels = keep_alpha ? 4 : 3;
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> out(count * out_channels);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t base = i * channels;
    std::uint8_t r, g, b, a = 255;
    if (channels <= 2) {
      r = g = b = sample8(image, base);
      if (channels == 2) a = sample8(image, base + 1);
    } else {
      r = sample8(image, base);
      g = sample8(image, base + 1);
      b = sample8(image, base + 2);
      if (channels == 4) a = sample8(image, base + 3);
    }
    std::uint8_t* px = out.data() + i * out_channels;
    px[0] = r;
    px[1] = g;
    px[2] = b;
    if (keep_alpha) px[3] = a;
  }
  return out;
}

// --- JPEG ---

struct JpegWriteState {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  std::jmp_buf jump;
  jpeg_destination_mgr destination;
  VisionBudgetWriter* writer = nullptr;
  unsigned char chunk[16384];
};

void jpeg_error_exit(j_common_ptr info) {
  auto* state = static_cast<JpegWriteState*>(info->client_data);
  std::longjmp(state->jump, 1);
}

void jpeg_silent(j_common_ptr) {}

void jpeg_init_destination(j_compress_ptr info) {
  auto* state = static_cast<JpegWriteState*>(info->client_data);
  state->destination.next_output_byte = state->chunk;
  state->destination.free_in_buffer = sizeof state->chunk;
}

boolean jpeg_empty_buffer(j_compress_ptr info) {
  auto* state = static_cast<JpegWriteState*>(info->client_data);
  if (!state->writer->write(std::string_view(reinterpret_cast<const char*>(state->chunk), sizeof state->chunk))) {
    std::longjmp(state->jump, 1);
  }
  jpeg_init_destination(info);
  return TRUE;
}

void jpeg_term_destination(j_compress_ptr info) {
  auto* state = static_cast<JpegWriteState*>(info->client_data);
  const std::size_t used = sizeof state->chunk - state->destination.free_in_buffer;
  if (!state->writer->write(std::string_view(reinterpret_cast<const char*>(state->chunk), used))) {
    std::longjmp(state->jump, 1);
  }
}

bool jpeg_create(JpegWriteState* state) {
  if (setjmp(state->jump)) return false;
  jpeg_create_compress(&state->info);
  return true;
}

bool jpeg_write(JpegWriteState* state, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
  if (setjmp(state->jump)) return false;
  state->destination.init_destination = jpeg_init_destination;
  state->destination.empty_output_buffer = jpeg_empty_buffer;
  state->destination.term_destination = jpeg_term_destination;
  state->info.dest = &state->destination;
  state->info.image_width = width;
  state->info.image_height = height;
  state->info.input_components = 3;
  state->info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&state->info);
  jpeg_set_quality(&state->info, kVisionJpegQuality, TRUE);
  for (int c = 0; c < 3; ++c) {
    state->info.comp_info[c].h_samp_factor = 1;
    state->info.comp_info[c].v_samp_factor = 1;
  }
  state->info.write_JFIF_header = TRUE;
  state->info.density_unit = 0;
  state->info.X_density = 1;
  state->info.Y_density = 1;
  state->info.optimize_coding = FALSE;
  jpeg_start_compress(&state->info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (state->info.next_scanline < height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb + stride * state->info.next_scanline);
    jpeg_write_scanlines(&state->info, &row, 1);
  }
  jpeg_finish_compress(&state->info);
  return true;
}

std::optional<std::string> encode_jpeg(const RasterImage& image) {
  if (image.width < 1 || image.width > 65535 || image.height < 1 || image.height > 65535) return std::nullopt;
  const std::vector<std::uint8_t> rgb = to_rgb8(image, false);
  VisionBudgetWriter writer;
  auto state = std::make_unique<JpegWriteState>();
  state->info.err = jpeg_std_error(&state->error);
  state->error.error_exit = jpeg_error_exit;
  state->error.output_message = jpeg_silent;
  state->info.client_data = state.get();
  state->writer = &writer;
  if (!jpeg_create(state.get())) return std::nullopt;
  const bool ok = jpeg_write(state.get(), rgb.data(), image.width, image.height);
  jpeg_destroy_compress(&state->info);
  if (!ok) return std::nullopt;
  return writer.take();
}

// --- PNG ---

struct PngWriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  VisionBudgetWriter* writer = nullptr;
};

void png_write_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_write_warning(png_structp, png_const_charp) {}

void png_write_bytes(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  if (!state->writer->write(std::string_view(reinterpret_cast<const char*>(data), length))) {
    png_error(png, "vision encoding byte budget");
  }
}

void png_flush_nothing(png_structp) {}

bool png_write(PngWriteState* state, const RasterImage* image, png_bytep* rows, int color_type, int depth) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_write_fn(state->png, state, png_write_bytes, png_flush_nothing);
  png_set_compression_level(state->png, 1);
  png_set_filter(state->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(state->png, state->info, image->width, image->height, depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(state->png, state->info);
  if (depth == 16) png_set_swap(state->png);
  png_write_image(state->png, rows);
  png_write_end(state->png, nullptr);
  return true;
}

std::optional<std::string> encode_png(const RasterImage& image) {
  if (layout_sample_bytes(image.layout) == 4) return std::nullopt;
  if (image.width == 0 || image.height == 0) return std::nullopt;
  int color_type = PNG_COLOR_TYPE_RGBA;
  switch (layout_channels(image.layout)) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    default: break;
  }
  const int depth = layout_sample_bytes(image.layout) == 2 ? 16 : 8;
  const std::size_t stride = static_cast<std::size_t>(image.width) * layout_pixel_bytes(image.layout);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + stride * y);
  }
  VisionBudgetWriter writer;
  PngWriteState state;
  state.writer = &writer;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_write_error, png_write_warning);
  if (state.png == nullptr) return std::nullopt;
  state.info = png_create_info_struct(state.png);
  bool ok = state.info != nullptr && png_write(&state, &image, rows.data(), color_type, depth);
  png_destroy_write_struct(&state.png, state.info ? &state.info : nullptr);
  if (!ok) return std::nullopt;
  return writer.take();
}

// --- lossless WebP ---

int webp_write_bytes(const std::uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* writer = static_cast<VisionBudgetWriter*>(picture->custom_ptr);
  return writer->write(std::string_view(reinterpret_cast<const char*>(data), size)) ? 1 : 0;
}

}  // namespace vision_encode_detail

std::optional<std::string> encode_vision_image(const RasterImage& image, VisionEncoding encoding) {
  return encoding == VisionEncoding::jpeg ? vision_encode_detail::encode_jpeg(image)
                                          : vision_encode_detail::encode_png(image);
}

std::optional<std::string> encode_lossless_webp(const RasterImage& image) {
  namespace d = vision_encode_detail;
  if (layout_sample_bytes(image.layout) != 1 || image.width == 0 || image.height == 0) return std::nullopt;
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) return std::nullopt;
  const bool alpha = layout_has_alpha(image.layout);
  const std::vector<std::uint8_t> samples = d::to_rgb8(image, alpha);
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::nullopt;
  config.lossless = 1;
  config.exact = 1;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::nullopt;
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  const int stride = static_cast<int>(image.width * (alpha ? 4 : 3));
  const int imported = alpha ? WebPPictureImportRGBA(&picture, samples.data(), stride)
                             : WebPPictureImportRGB(&picture, samples.data(), stride);
  if (!imported) {
    WebPPictureFree(&picture);
    return std::nullopt;
  }
  VisionBudgetWriter writer;
  picture.writer = d::webp_write_bytes;
  picture.custom_ptr = &writer;
  const int ok = WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  if (!ok) return std::nullopt;
  return writer.take();
}

std::optional<std::string> keep_smaller_jpeg(std::string encoded, std::uint64_t input_size) {
  if (encoded.size() < kSmallestReencode || encoded.size() > 4 * input_size / 5) return std::nullopt;
  return encoded;
}

}  // namespace hadrel::agent_core
