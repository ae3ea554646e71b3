#include <hadrel_agent_core/office/raster.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

using test_support::image_fixture;

struct DecodeCase {
  const char* file;
  RasterCodec codec;
  std::uint32_t width;
  std::uint32_t height;
  PixelLayout layout;
  std::uint64_t frames;
  std::uint8_t orientation;
};

TEST(RasterDecode, DecodesEveryFormatOfTheFixtureTable) {
  const DecodeCase cases[] = {
      {"rgb.png", RasterCodec::png, 64, 48, PixelLayout::rgb8, 1, 1},
      {"alpha.png", RasterCodec::png, 64, 48, PixelLayout::rgba8, 1, 1},
      {"photo.jpg", RasterCodec::jpeg, 64, 48, PixelLayout::rgb8, 1, 1},
      {"rotated6.jpg", RasterCodec::jpeg, 64, 48, PixelLayout::rgb8, 1, 6},
      {"frames.gif", RasterCodec::gif, 40, 30, PixelLayout::rgba8, 3, 1},
      {"lossless.webp", RasterCodec::webp, 40, 30, PixelLayout::rgb8, 1, 1},
      {"lossy.webp", RasterCodec::webp, 40, 30, PixelLayout::rgb8, 1, 1},
      {"image.bmp", RasterCodec::bmp, 40, 30, PixelLayout::rgb8, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    {
      auto decoded = decode_raster(image_fixture(c.file));
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->codec, c.codec);
      EXPECT_EQ(decoded->image.width, c.width);
      EXPECT_EQ(decoded->image.height, c.height);
      EXPECT_EQ(decoded->image.layout, c.layout);
      EXPECT_EQ(decoded->image.pixels.size(), std::size_t{c.width} * c.height * layout_pixel_bytes(c.layout));
      EXPECT_EQ(decoded->frames, c.frames);
      EXPECT_EQ(decoded->orientation, c.orientation);
      EXPECT_EQ(pixel_budget_in_use(), decoded->lease.amount());
      EXPECT_GT(decoded->lease.amount(), 0U);
    }
    EXPECT_EQ(pixel_budget_in_use(), 0U);
  }
}

TEST(RasterDecode, BmpRowsComeOutTopDownWithTheirColours) {
  auto decoded = decode_raster(image_fixture("image.bmp"));
  ASSERT_TRUE(decoded) << decoded.error();
  // The fixture's top-left pixel is (0, 0, 200) and its top-right (255, 0, 30).
  const auto& px = decoded->image.pixels;
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 200);
  EXPECT_EQ(px[39 * 3], 255);
  EXPECT_EQ(px[39 * 3 + 2], 30);
}

std::string with_iend_crc(std::string png, std::string_view crc) {
  png.replace(png.size() - 4, 4, crc);
  return png;
}

std::string png_with_chunk_after_ihdr(std::string png, std::string_view type) {
  // IHDR occupies bytes 8..33; a zero-length chunk with any CRC follows it.
  std::string chunk("\0\0\0\0", 4);
  chunk.append(type);
  chunk.append("\0\0\0\0", 4);
  png.insert(33, chunk);
  return png;
}

TEST(RasterDecode, RefusesDamagedAndForeignBytesWithTheirTexts) {
  const std::string png = image_fixture("rgb.png");
  const std::string jpeg = image_fixture("photo.jpg");
  const std::string gif = image_fixture("frames.gif");
  const std::string webp = image_fixture("lossless.webp");
  std::string webp_past_end = webp;
  webp_past_end[4] = static_cast<char>(static_cast<unsigned char>(webp_past_end[4]) + 8);
  std::string webp_anim = "RIFF";
  webp_anim.append(std::string("\x1E\0\0\0", 4));
  webp_anim.append("WEBPVP8X");
  webp_anim.append(std::string("\x0A\0\0\0", 4));
  webp_anim.append(std::string(10, '\0'));
  webp_anim.append("ANIM");
  webp_anim.append(std::string(4, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", "图片原始字节须为 1 字节至 64MiB"},
      {"truncated jpeg file", image_fixture("truncated.jpg"), "JPEG 缺少有效 EOI 结束标记，文件可能尚未写完或已截断"},
      {"huge header", image_fixture("huge_header.png"), "图片像素缓冲超过 256MiB，请先缩小原图"},
      {"png cut before IEND", png.substr(0, png.size() - 12), "PNG 缺少 IEND，文件可能尚未写完或已截断"},
      {"png cut in its last chunk", png.substr(0, png.size() - 15), "PNG chunk 数据未写完"},
      {"png cut in a chunk header", png.substr(0, 8 + 25 + 4), "PNG chunk 未写完"},
      {"png IEND with a wrong CRC", with_iend_crc(png, std::string_view("\0\0\0\0", 4)), "PNG IEND 无效"},
      {"animated png", png_with_chunk_after_ihdr(png, "acTL"), "暂不支持 APNG 动画完整解码，请先导出静态 PNG/JPEG 帧"},
      {"jpeg ending in a fill byte", jpeg.substr(0, jpeg.size() - 2) + "\xFF", "JPEG marker 未写完"},
      {"jpeg with a second SOI", std::string("\xFF\xD8\xFF\xD8\xFF\xD9", 6), "JPEG marker 无效"},
      {"jpeg segment length 1", std::string("\xFF\xD8\xFF\xE0\x00\x01\xFF\xD9", 8), "JPEG 段长度无效"},
      {"jpeg segment length 0", std::string("\xFF\xD8\xFF\xE0\x00\x00\xFF\xD9", 8), "JPEG 段长度无效"},
      {"jpeg segment past the end", std::string("\xFF\xD8\xFF\xE0\x00\x10\x01\x02", 8), "JPEG 段数据未写完"},
      {"jpeg segment length cut", std::string("\xFF\xD8\xFF\xE0\x00", 5), "JPEG 段长度未写完"},
      {"gif with bytes after its trailer", gif + "xyz", "GIF 缺少结束标记，文件可能尚未写完或已截断"},
      {"webp riff past the end", webp_past_end, "WebP RIFF 数据未写完"},
      {"animated webp", webp_anim, "暂不支持动画 WebP 完整解码，请先导出静态帧"},
      {"tiff", std::string("II*\0\x08\0\0\0", 8), "只支持 PNG/JPEG/静态 WebP/GIF/BMP 光栅图片"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_raster(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.text);
    EXPECT_EQ(pixel_budget_in_use(), 0U);
  }
  auto unknown = decode_raster("just some words, not an image");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("无法识别图片格式：")) << unknown.error();
}

TEST(RasterDecode, AcceptsBytesAfterTheEndOfAPngOrAWebp) {
  EXPECT_TRUE(decode_raster(image_fixture("rgb.png") + "trailing"));
  EXPECT_TRUE(decode_raster(image_fixture("lossless.webp") + "trailing"));
  EXPECT_TRUE(decode_raster(image_fixture("photo.jpg") + "trailing"));
}

TEST(RasterDecode, ByteCountLimitIsInclusive) {
  std::string bytes(kRawImageByteLimit + 1, '\0');
  EXPECT_EQ(decode_raster(bytes).error(), "图片原始字节须为 1 字节至 64MiB");
  bytes.pop_back();
  // Exactly 64 MiB passes the length check and fails later on its signature.
  EXPECT_TRUE(decode_raster(bytes).error().starts_with("无法识别图片格式："));
}

TEST(RasterDecode, GifFrameLimitStopsAtTheTwoHundredFiftySeventhFrame) {
  auto accepted = decode_raster(test_support::make_gif(4, 4, 256));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->frames, 256U);
  EXPECT_EQ(accepted->lease.amount(), 12U * 16);
  auto refused = decode_raster(test_support::make_gif(4, 4, 257));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "GIF 超过 256 帧或累计 256MiB 像素解码预算，请导出静态帧");
}

TEST(RasterDecode, GifKeepsTheFirstFrame) {
  auto decoded = decode_raster(test_support::make_gif(4, 2, 2));
  ASSERT_TRUE(decoded);
  // Frame 0 has index (x + y) % 2: black at (0, 0), white at (1, 0).
  EXPECT_EQ(decoded->image.pixels[0], 0);
  EXPECT_EQ(decoded->image.pixels[3], 255);
  EXPECT_EQ(decoded->image.pixels[4], 255);
}

TEST(PixelBudget, RefusesWhatWouldPassTheProcessTotalUntilALeaseIsDropped) {
  constexpr std::uint64_t k200MiB = 200ULL * 1024 * 1024;
  auto first = reserve_pixel_budget(k200MiB);
  ASSERT_TRUE(first);
  auto second = reserve_pixel_budget(k200MiB);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "当前图片解码像素资源预算不足（进程合计 256MiB），请稍后重试或缩小图片；未发送到视觉服务");
  EXPECT_FALSE(reserve_pixel_budget(~std::uint64_t{0}));
  EXPECT_EQ(pixel_budget_in_use(), k200MiB);
  *first = PixelBudgetLease();
  EXPECT_EQ(pixel_budget_in_use(), 0U);
  auto third = reserve_pixel_budget(k200MiB);
  ASSERT_TRUE(third);
  PixelBudgetLease moved = std::move(*third);
  EXPECT_EQ(pixel_budget_in_use(), k200MiB);
}

TEST(ReadImageFile, ReadsRegularFilesAndRefusesOthers) {
  const auto dir = test_support::make_scratch_dir("read-image");
  const auto file = dir / "a.png";
  { std::ofstream(file, std::ios::binary) << image_fixture("rgb.png"); }
  auto bytes = read_image_file(file);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, image_fixture("rgb.png"));

  EXPECT_EQ(read_image_file(dir).error(), "图片必须为普通文件且不超过 64MiB");
  const auto big = dir / "big.png";
  { std::ofstream(big, std::ios::binary) << "x"; }
  std::filesystem::resize_file(big, 70ULL * 1024 * 1024);
  EXPECT_EQ(read_image_file(big).error(), "图片必须为普通文件且不超过 64MiB");
  auto missing = read_image_file(dir / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  std::filesystem::remove_all(dir);
}

TEST(ReadImageFile, ChangedWhileReadCheck) {
  const std::timespec t1{10, 5};
  const std::timespec t2{10, 6};
  const std::string changed = "图片在读取期间发生变化；请等待生成/写入完成后重试，未发送到视觉服务";
  struct Case {
    FileReadStamp before;
    FileReadStamp after;
    std::uint64_t read;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{100, t1}, {100, t1}, 100, std::nullopt},
      {{100, std::nullopt}, {100, std::nullopt}, 100, std::nullopt},
      {{100, t1}, {100, t2}, 100, changed},
      {{100, t1}, {120, t1}, 100, changed},
      {{100, t1}, {100, t1}, 90, changed},
      {{100, t1}, {100, std::nullopt}, 100, changed},
      {{100, t1}, {100, t1}, kRawImageByteLimit + 1, std::string("图片原始字节超过 64MiB")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto result = check_file_unchanged_after_read(cases[i].before, cases[i].after, cases[i].read);
    if (cases[i].error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *cases[i].error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(RasterCodecMime, NamesEachCodec) {
  EXPECT_EQ(raster_codec_mime(RasterCodec::png), "image/png");
  EXPECT_EQ(raster_codec_mime(RasterCodec::jpeg), "image/jpeg");
  EXPECT_EQ(raster_codec_mime(RasterCodec::gif), "image/gif");
  EXPECT_EQ(raster_codec_mime(RasterCodec::webp), "image/webp");
  EXPECT_EQ(raster_codec_mime(RasterCodec::bmp), "image/bmp");
}

}  // namespace
}  // namespace hadrel::agent_core
