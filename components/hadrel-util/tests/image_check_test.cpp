#include <hadrel_util/image_check.hpp>

#include <webp/encode.h>

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace hadrel::util {
namespace image_check_test {

enum class Kind { Png, Jpeg, Bmp };

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string encode(Kind kind, int w = 8, int h = 8) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w * h * 3));
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
  std::string out;
  switch (kind) {
    case Kind::Png: stbi_write_png_to_func(append_bytes, &out, w, h, 3, rgb.data(), w * 3); break;
    case Kind::Jpeg: stbi_write_jpg_to_func(append_bytes, &out, w, h, 3, rgb.data(), 90); break;
    case Kind::Bmp: stbi_write_bmp_to_func(append_bytes, &out, w, h, 3, rgb.data()); break;
  }
  return out;
}

std::string encode_webp() {
  std::vector<unsigned char> rgba(8 * 8 * 4, 128);
  std::uint8_t* data = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 8, 8, 32, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

// A 1x1 GIF: header, screen with a 2-colour table, one frame, trailer.
const std::string kGifHead("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
const std::string kGifFrame("\x21\xf9\x04\x01\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 23);

TEST(ImageCheckTest, AcceptsEachSupportedFormat) {
  const std::vector<std::pair<const char*, std::string>> images = {
      {"png", encode(Kind::Png)},   {"jpeg", encode(Kind::Jpeg)},      {"bmp", encode(Kind::Bmp)},
      {"webp", encode_webp()},      {"gif", kGifHead + kGifFrame + ";"},
  };
  for (const auto& [name, bytes] : images) {
    auto r = decode_image_bytes(bytes);
    EXPECT_TRUE(r) << name << ": " << r.error();
  }
}

TEST(ImageCheckTest, RefusesWithChineseTexts) {
  std::string png = encode(Kind::Png);
  std::string huge = png;
  // IHDR width and height (big-endian) patched to 60000 x 60000.
  for (std::size_t at : {16u, 20u}) huge.replace(at, 4, std::string("\x00\x00\xea\x60", 4));
  const std::string jpeg = encode(Kind::Jpeg);
  const std::string bmp = encode(Kind::Bmp);
  const std::string webp = encode_webp();

  struct Case {
    const char* name;
    std::string bytes;
    std::string text_part;
  };
  const std::vector<Case> cases = {
      {"empty", "", "1 字节到 64 MiB"},
      {"too big", std::string(kImageCheckMaxInput + 1, '\0'), "1 字节到 64 MiB"},
      {"unknown", "hello, not an image", "无法识别的图片格式"},
      {"animated gif", kGifHead + kGifFrame + kGifFrame + ";", "不支持动画图片"},
      {"truncated gif", kGifHead + kGifFrame.substr(0, 15), "数据被截断"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() - 40), "数据被截断"},
      {"truncated bmp", bmp.substr(0, bmp.size() - 10), "数据被截断"},
      {"truncated png", png.substr(0, png.size() / 2), "图片数据损坏"},
      {"truncated webp", webp.substr(0, webp.size() - 8), "数据被截断"},
      {"pixel buffer", huge, "像素缓冲区过大"},
  };
  for (const auto& c : cases) {
    auto r = decode_image_bytes(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.text_part), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace image_check_test
}  // namespace hadrel::util
