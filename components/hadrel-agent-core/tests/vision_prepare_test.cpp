#include <hadrel_agent_core/office/vision_prepare.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/image_inputs.hpp>
#include <hadrel_agent_core/office/vision_gate.hpp>

#include "image_test_support.hpp"

namespace hadrel::agent_core {
namespace {

using test_support::image_fixture;

TEST(VisionPrepare, SmallUprightImagesPassThroughUnchanged) {
  for (const char* file : {"rgb.png", "alpha.png", "photo.jpg", "lossless.webp"}) {
    SCOPED_TRACE(file);
    const std::string bytes = image_fixture(file);
    auto prepared = prepare_vision_image(bytes, false);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(prepared->passed_through());
    EXPECT_EQ(prepared->bytes().data(), bytes.data());
    EXPECT_TRUE(prepared->lossless);
    EXPECT_FALSE(prepared->orientation_applied);
    EXPECT_FALSE(build_image_input_status(!prepared->passed_through(), *prepared, bytes.size()));
  }
  EXPECT_EQ(pixel_budget_in_use(), 0U);
}

TEST(VisionPrepare, RotatedJpegIsTurnedUprightAndReencoded) {
  const std::string bytes = image_fixture("rotated6.jpg");
  auto prepared = prepare_vision_image(bytes, false);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(prepared->passed_through());
  EXPECT_EQ(prepared->mime_type, "image/jpeg");
  EXPECT_EQ(prepared->source_width, 48U);
  EXPECT_EQ(prepared->source_height, 64U);
  EXPECT_EQ(prepared->sent_width, 48U);
  EXPECT_EQ(prepared->sent_height, 64U);
  EXPECT_TRUE(prepared->orientation_applied);
  EXPECT_FALSE(prepared->lossless);
  auto again = decode_raster(prepared->bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->orientation, 1);
  EXPECT_EQ(again->image.width, 48U);

  auto status = build_image_input_status(true, *prepared, bytes.size());
  ASSERT_TRUE(status);
  std::vector<std::string> keys;
  for (const auto& item : status->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceWidth", "sourceHeight", "sentWidth", "sentHeight", "sourceBytes",
                                            "sentBytes", "mimeType", "lossless", "orientationApplied"}));
  EXPECT_EQ((*status)["sourceBytes"], bytes.size());
  EXPECT_EQ((*status)["orientationApplied"], true);
}

TEST(VisionPrepare, GifAndBmpAreAlwaysReencoded) {
  auto gif = prepare_vision_image(image_fixture("frames.gif"), false);
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(gif->mime_type, "image/jpeg");
  EXPECT_EQ(gif->frames, 3U);
  EXPECT_FALSE(gif->lossless);
  auto gif_lossless = prepare_vision_image(image_fixture("frames.gif"), true);
  ASSERT_TRUE(gif_lossless);
  EXPECT_EQ(gif_lossless->mime_type, "image/png");
  EXPECT_TRUE(gif_lossless->lossless);
  auto bmp = prepare_vision_image(image_fixture("image.bmp"), false);
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->mime_type, "image/jpeg");
  EXPECT_EQ(bmp->sent_width, 40U);
}

TEST(VisionPrepare, LargeTransparentPngIsResizedAndKeptAsPng) {
  const std::string bytes = test_support::make_noisy_gradient_png(3000, 1000, 0, 4, 128);
  auto prepared = prepare_vision_image(bytes, false);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->mime_type, "image/png");
  EXPECT_EQ(prepared->sent_width, 2048U);
  EXPECT_EQ(prepared->sent_height, 683U);
  EXPECT_EQ(prepared->source_width, 3000U);
  EXPECT_FALSE(prepared->lossless);
  EXPECT_LE(prepared->bytes().size(), kVisionOutputBudget);

  auto lossless = prepare_vision_image(bytes, true);
  ASSERT_FALSE(lossless);
  EXPECT_EQ(lossless.error(), "无损模式不缩小像素尺寸；图片长边超过2048，请按原图裁取必要区域");
}

TEST(VisionPrepare, LargeOpaquePngBecomesAJpegOnlyWhenItSavesAFifth) {
  // Stored (uncompressed) PNG: about 180 KB of smooth pixels.
  const std::string bytes = test_support::make_noisy_gradient_png(300, 200, 2);
  ASSERT_GE(bytes.size(), kJpegCandidateBytes);
  auto prepared = prepare_vision_image(bytes, false);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->mime_type, "image/jpeg");
  EXPECT_FALSE(prepared->lossless);
  EXPECT_EQ(prepared->sent_width, 300U);

  // Below the WebP candidate size, lossless mode passes the PNG through.
  auto lossless = prepare_vision_image(bytes, true);
  ASSERT_TRUE(lossless);
  EXPECT_TRUE(lossless->passed_through());
}

TEST(VisionPrepare, LosslessModeTriesLosslessWebpForLargePngs) {
  const std::string bytes = test_support::make_noisy_gradient_png(400, 300, 3);
  ASSERT_GE(bytes.size(), kWebpCandidateBytes);
  auto prepared = prepare_vision_image(bytes, true);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->mime_type, "image/webp");
  EXPECT_TRUE(prepared->lossless);
  auto decoded = decode_raster(prepared->bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->image.width, 400U);
}

TEST(VisionPrepare, SmallPngJustBelowTheJpegCandidateSizeIsNotTried) {
  auto keep = keep_smaller_jpeg(std::string(2047, 'x'), 1'000'000);
  EXPECT_FALSE(keep);
  EXPECT_TRUE(keep_smaller_jpeg(std::string(2048, 'x'), 2560));
  EXPECT_FALSE(keep_smaller_jpeg(std::string(2049, 'x'), 2560));
}

TEST(VisionBudgetWriter, RefusesToGrowPastTwoMebibytes) {
  VisionBudgetWriter writer;
  EXPECT_TRUE(writer.write(""));
  EXPECT_TRUE(writer.write(std::string(kVisionOutputBudget - 1, 'a')));
  EXPECT_TRUE(writer.write("b"));
  auto refused = writer.write("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "vision encoding byte budget");
  EXPECT_EQ(writer.buffer().size(), kVisionOutputBudget);
  EXPECT_TRUE(writer.write(""));
}

RasterImage numbered(std::uint32_t w, std::uint32_t h) {
  RasterImage image;
  image.width = w;
  image.height = h;
  image.layout = PixelLayout::luma8;
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i));
  return image;
}

TEST(VisionPrepare, OrientationsFollowExif) {
  // 3 x 2 source:  0 1 2 / 3 4 5
  struct Case {
    std::uint8_t orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> pixels;
  };
  const Case cases[] = {
      {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
      {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
      {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.orientation));
    RasterImage turned = apply_orientation(numbered(3, 2), c.orientation);
    EXPECT_EQ(turned.width, c.width);
    EXPECT_EQ(turned.pixels, c.pixels);
  }
}

TEST(VisionPrepare, ResizeKeepsAspectAndFlatColour) {
  RasterImage flat;
  flat.width = 400;
  flat.height = 100;
  flat.layout = PixelLayout::rgb8;
  flat.pixels.assign(400 * 100 * 3, 77);
  RasterImage small = resize_to_fit(flat, 100);
  EXPECT_EQ(small.width, 100U);
  EXPECT_EQ(small.height, 25U);
  for (std::uint8_t v : small.pixels) ASSERT_EQ(v, 77);
  RasterImage same = resize_to_fit(flat, 400);
  EXPECT_EQ(same.pixels, flat.pixels);
}

TEST(VisionPrepare, OpacityByLayout) {
  RasterImage image;
  image.width = 1;
  image.height = 1;
  image.layout = PixelLayout::rgba8;
  image.pixels = {1, 2, 3, 255};
  EXPECT_TRUE(is_fully_opaque(image));
  image.pixels[3] = 254;
  EXPECT_FALSE(is_fully_opaque(image));
  image.layout = PixelLayout::rgba16;
  image.pixels.assign(8, 255);
  EXPECT_FALSE(is_fully_opaque(image));
  image.layout = PixelLayout::rgb16;
  image.pixels.assign(6, 0);
  EXPECT_TRUE(is_fully_opaque(image));
}

TEST(VisionGate, SniffsDimensionsFromTheFirstBytes) {
  using Dims = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(sniff_image_dimensions(image_fixture("rgb.png")), Dims(64, 48));
  EXPECT_EQ(sniff_image_dimensions(image_fixture("photo.jpg")), Dims(64, 48));
  EXPECT_EQ(sniff_image_dimensions(image_fixture("lossless.webp")), Dims(40, 30));
  EXPECT_EQ(sniff_image_dimensions(image_fixture("lossy.webp")), Dims(40, 30));
  EXPECT_EQ(sniff_image_dimensions(image_fixture("huge_header.png")), Dims(20000, 20000));
  EXPECT_EQ(sniff_image_dimensions(image_fixture("frames.gif")), Dims(0, 0));
  EXPECT_EQ(sniff_image_dimensions(image_fixture("image.bmp")), Dims(0, 0));
  EXPECT_EQ(sniff_image_dimensions("\x89PN"), Dims(0, 0));
  const std::string short_segment("\xFF\xD8\xFF\xE0\x00\x01\x00\x00\xFF\xC0\x00\x11\x08\x00\x10\x00\x20\x03", 18);
  EXPECT_EQ(sniff_image_dimensions(short_segment), Dims(0, 0));
}

TEST(VisionImageCache, EvictsOldestByCountAndWeight) {
  auto entry = [](std::size_t bytes) {
    auto value = std::make_shared<CachedVisionImage>();
    value->part = llm::LlmContentPart::image_url(std::string(bytes, 'u'), std::string("auto"));
    return value;
  };
  auto key = [](std::uint8_t n) {
    VisionCacheKey k{};
    k[0] = n;
    return k;
  };
  VisionImageCache cache;
  for (std::uint8_t i = 0; i < 33; ++i) cache.insert(key(i), entry(10));
  EXPECT_EQ(cache.size(), 32U);
  EXPECT_FALSE(cache.lookup(key(0)));
  EXPECT_TRUE(cache.lookup(key(1)));

  VisionImageCache weighted;
  weighted.insert(key(1), entry(2 * 1024 * 1024));
  weighted.insert(key(2), entry(2 * 1024 * 1024));
  // 4 MiB held, 5 MiB more: only the oldest has to go.
  weighted.insert(key(3), entry(5 * 1024 * 1024));
  EXPECT_EQ(weighted.size(), 2U);
  EXPECT_FALSE(weighted.lookup(key(1)));
  EXPECT_TRUE(weighted.lookup(key(2)));
  weighted.insert(key(3), entry(1));
  EXPECT_EQ(weighted.total_weight(), 7U * 1024 * 1024);
  weighted.insert(key(9), entry(9 * 1024 * 1024));
  EXPECT_FALSE(weighted.lookup(key(9)));
  EXPECT_EQ(weighted.size(), 2U);
}

}  // namespace
}  // namespace hadrel::agent_core
