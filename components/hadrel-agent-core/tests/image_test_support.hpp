// Image bytes for the vision tests: the committed fixtures and PNG/GIF files
// made in memory when a test needs a size the fixtures do not have.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <png.h>

namespace hadrel::agent_core::test_support {

inline std::string image_fixture(const std::string& name) {
  std::ifstream in(std::string(AGENT_CORE_IMAGE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void png_bytes_append(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
inline void png_bytes_flush(png_structp) {}

// An 8-bit PNG (3 or 4 channels) whose samples come from `sample(x, y, channel)`.
// Compression level 0 keeps the file about as large as its pixels.
inline std::string make_png(std::uint32_t w, std::uint32_t h, int channels,
                            const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& sample,
                            int level = 0) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_bytes_append, png_bytes_flush);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, w, h, 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) row[static_cast<std::size_t>(x) * channels + c] = sample(x, y, c);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A smooth gradient with a little noise, opaque.
inline std::string make_noisy_gradient_png(std::uint32_t w, std::uint32_t h, int noise, int channels = 3,
                                           std::uint8_t alpha = 255) {
  std::mt19937 random(7);
  return make_png(w, h, channels, [&](std::uint32_t x, std::uint32_t y, int c) -> std::uint8_t {
    if (c == 3) return alpha;
    const int base = static_cast<int>((x * 255 / std::max<std::uint32_t>(w - 1, 1) + y * 255 / std::max<std::uint32_t>(h - 1, 1)) / 2);
    const int jitter = noise == 0 ? 0 : static_cast<int>(random() % (2 * noise + 1)) - noise;
    return static_cast<std::uint8_t>(std::clamp(base + jitter + c * 10, 0, 255));
  });
}

inline int gif_bytes_append(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

// An animated GIF of `frames` frames of w x h.
inline std::string make_gif(int w, int h, int frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_bytes_append, &err);
  GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w));
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>((x + y + f) % 2);
      EGifPutLine(gif, line.data(), w);
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

}  // namespace hadrel::agent_core::test_support
