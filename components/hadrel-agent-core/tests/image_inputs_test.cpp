#include <hadrel_agent_core/context/image_inputs.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "image_test_support.hpp"
#include "scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

using namespace test_support;

constexpr std::uint64_t k8MiB = 8'388'608;

struct RefuseAll : RequestImageLimits {
  std::optional<std::string> refuse(std::uint64_t) const override { return std::string("provider_image_limit"); }
};

TEST(LoadAttachmentImage, LoadsAFileAsADataUrl) {
  const auto dir = make_scratch_dir("attachment-image");
  const std::string png = make_noisy_gradient_png(60, 40, 0);
  const auto path = dir / "a.png";
  { std::ofstream(path, std::ios::binary) << png; }
  auto loaded = load_attachment_image(path, k8MiB, k8MiB, std::nullopt, nullptr);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& url = std::get<llm::LlmContentPart::ImageUrl>(loaded->part.value);
  EXPECT_TRUE(url.url.starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(loaded->bytes, url.url.size());
  EXPECT_FALSE(loaded->metadata);  // sent unchanged

  EXPECT_EQ(load_attachment_image(path, k8MiB, 10, std::nullopt, nullptr).error(), "request_byte_limit");
  RefuseAll refuse;
  EXPECT_EQ(load_attachment_image(path, k8MiB, k8MiB, std::nullopt, &refuse).error(), "provider_image_limit");
  EXPECT_EQ(load_attachment_image(path, 100, k8MiB, std::nullopt, nullptr).error(), "byte_limit");
  std::filesystem::remove_all(dir);
}

TEST(LoadAttachmentImage, RefusalsByReason) {
  const auto dir = make_scratch_dir("attachment-refusals");
  { std::ofstream(dir / "tiny.png", std::ios::binary) << image_fixture("rgb.png"); }
  { std::ofstream(dir / "noise.png", std::ios::binary) << std::string(5000, 'n'); }
  { std::ofstream(dir / "narrow.png", std::ios::binary) << make_noisy_gradient_png(16, 300, 0); }
  struct Case {
    std::filesystem::path path;
    std::optional<CapturedImage> captured;
    const char* reason;
  };
  const Case cases[] = {
      {dir / "missing.png", std::nullopt, "file_unavailable"},
      {dir, std::nullopt, "not_a_file"},
      {dir / "tiny.png", std::nullopt, "image_too_small"},
      {dir / "noise.png", std::nullopt, "invalid_raster"},
      {dir / "narrow.png", std::nullopt, "image_too_small"},
      {dir / "missing.png", CapturedImage{}, "capture_unavailable"},
      {dir / "missing.png", CapturedImage{std::string(100, 'x')}, "image_too_small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto loaded = load_attachment_image(c.path, k8MiB, k8MiB, c.captured, nullptr);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.reason);
  }
  std::filesystem::remove_all(dir);
}

TEST(LoadAttachmentImage, CapturedRotatedJpegCarriesItsStatus) {
  const std::string jpeg = image_fixture("rotated6.jpg");
  // Pad the capture past the small-file floor with bytes after EOI.
  auto loaded = load_attachment_image("/unused", k8MiB, k8MiB, CapturedImage{jpeg + std::string(2048, '\0')}, nullptr);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->metadata);
  EXPECT_EQ((*loaded->metadata)["sourceWidth"], 48);
  EXPECT_EQ((*loaded->metadata)["orientationApplied"], true);
  EXPECT_TRUE(std::get<llm::LlmContentPart::ImageUrl>(loaded->part.value).url.starts_with("data:image/jpeg;base64,"));
}

TEST(ImageInputs, StatusNoteAndAttachmentKinds) {
  EXPECT_FALSE(image_input_status_note(ImageInputStatus{"m", {1, 2}, {}, {}}));
  nlohmann::ordered_json transformed;
  transformed["sentWidth"] = 10;
  transformed["attachmentIndex"] = 1;
  auto note = image_input_status_note(ImageInputStatus{"m", {1}, {transformed}, {}});
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "[图片附件发送状态 / image_input_status]\n"
            R"({"messageId":"m","omitted":[],"sentAttachmentIndices":[1],"sentImages":1,"transformed":[{"sentWidth":10,"attachmentIndex":1}]})"
            "\nOnly sentImages were provided as image parts; omitted attachments were not seen. Transport copies may be "
            "compressed/resized; source files are unchanged. Attachment paths are not visual evidence.");
  EXPECT_TRUE(is_image_attachment({"/a/b.PNG", "b", "file", 1, std::nullopt}));
  EXPECT_TRUE(is_image_attachment({"/a/b", "photo.JpEg", "file", 1, std::nullopt}));
  EXPECT_TRUE(is_image_attachment({"/a/b", "b", "Image", 1, std::nullopt}));
  EXPECT_FALSE(is_image_attachment({"/a/b.bmp", "b.svg", "file", 1, std::nullopt}));
}

}  // namespace
}  // namespace hadrel::agent_core
