// GIF decoding with giflib, record by record, so that no frame allocation is
// left to the file's own numbers: every frame is composed onto the logical
// screen (RGBA) by the disposal rules, the first frame is kept and later
// frames are dropped once decoded.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gif_lib.h>

#include "raster_decoders.hpp"

namespace hadrel::agent_core::raster_decoders {

namespace gif_read_detail {

constexpr std::string_view kFramesOverBudget = "GIF 超过 256 帧或累计 256MiB 像素解码预算，请导出静态帧";
constexpr std::string_view kFrameFailed = "GIF 帧解码失败：";

struct GifMemory {
  std::string_view bytes;
  std::size_t pos = 0;
};

int read_gif_bytes(GifFileType* gif, GifByteType* out, int count) {
  auto* memory = static_cast<GifMemory*>(gif->UserData);
  const std::size_t want = static_cast<std::size_t>(std::max(count, 0));
  const std::size_t got = std::min(want, memory->bytes.size() - memory->pos);
  std::memcpy(out, memory->bytes.data() + memory->pos, got);
  memory->pos += got;
  return static_cast<int>(got);
}

std::string error_text(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "unknown GIF error";
}

struct Closer {
  GifFileType* gif;
  ~Closer() {
    int ignored = 0;
    if (gif != nullptr) DGifCloseFile(gif, &ignored);
  }
};

struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> saved;  // the canvas before a "restore previous" frame
};

struct FrameRect {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

void clear_rect(Canvas& canvas, const FrameRect& rect) {
  const std::int64_t x0 = std::clamp<std::int64_t>(rect.left, 0, canvas.width);
  const std::int64_t x1 = std::clamp<std::int64_t>(rect.left + rect.width, 0, canvas.width);
  const std::int64_t y0 = std::clamp<std::int64_t>(rect.top, 0, canvas.height);
  const std::int64_t y1 = std::clamp<std::int64_t>(rect.top + rect.height, 0, canvas.height);
  for (std::int64_t y = y0; y < y1; ++y) {
    std::memset(canvas.rgba.data() + (static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x0)) * 4, 0,
                static_cast<std::size_t>(x1 - x0) * 4);
  }
}

// Decodes the current image record onto the canvas; an error text on failure.
std::expected<void, std::string> decode_frame(GifFileType* gif, Canvas& canvas, int transparent) {
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (colors == nullptr) return std::unexpected(std::string("frame has no colour table"));
  if (desc.Width <= 0 || desc.Height <= 0) return std::unexpected(std::string("empty frame"));
  // A frame larger than the logical screen would only cost decoding work.
  if (static_cast<std::uint64_t>(desc.Width) * static_cast<std::uint64_t>(desc.Height) >
      static_cast<std::uint64_t>(canvas.width) * canvas.height) {
    return std::unexpected(std::string("frame larger than the logical screen"));
  }
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  static constexpr int kOffsets[] = {0, 4, 2, 1};
  static constexpr int kSteps[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = desc.Interlace ? kOffsets[pass] : 0;
    const int step = desc.Interlace ? kSteps[pass] : 1;
    for (int row = start; row < desc.Height; row += step) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return std::unexpected(error_text(gif->Error));
      const std::int64_t y = static_cast<std::int64_t>(desc.Top) + row;
      if (y < 0 || y >= canvas.height) continue;
      for (int col = 0; col < desc.Width; ++col) {
        const std::int64_t x = static_cast<std::int64_t>(desc.Left) + col;
        if (x < 0 || x >= canvas.width) continue;
        const int index = line[static_cast<std::size_t>(col)];
        if (index == transparent) continue;
        if (index >= colors->ColorCount) continue;
        std::uint8_t* px = canvas.rgba.data() + (static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x)) * 4;
        px[0] = colors->Colors[index].Red;
        px[1] = colors->Colors[index].Green;
        px[2] = colors->Colors[index].Blue;
        px[3] = 255;
      }
    }
  }
  return {};
}

std::expected<void, std::string> skip_extension(GifFileType* gif, GraphicsControlBlock& control, bool& has_control) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::unexpected(error_text(gif->Error));
  bool first = true;
  while (block != nullptr) {
    if (first && code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
      DGifExtensionToGCB(block[0], block + 1, &control);
      has_control = true;
    }
    first = false;
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::unexpected(error_text(gif->Error));
  }
  return {};
}

}  // namespace gif_read_detail

std::expected<DecodedRaster, std::string> decode_gif(std::string_view bytes) {
  namespace d = gif_read_detail;
  d::GifMemory memory{bytes, 0};
  int open_error = 0;
  GifFileType* gif = DGifOpen(&memory, d::read_gif_bytes, &open_error);
  if (gif == nullptr) return std::unexpected(d::error_text(open_error));
  d::Closer closer{gif};

  if (gif->SWidth < 0 || gif->SHeight < 0 || static_cast<std::uint32_t>(gif->SWidth) > kDecoderMaxSide ||
      static_cast<std::uint32_t>(gif->SHeight) > kDecoderMaxSide) {
    return std::unexpected(std::string("Image dimensions exceed the decoder limit"));
  }
  const std::uint64_t screen = static_cast<std::uint64_t>(gif->SWidth) * static_cast<std::uint64_t>(gif->SHeight);
  if (screen > 67'108'864) return std::unexpected(std::string("GIF 像素缓冲超过 256MiB"));
  auto lease = reserve_pixel_budget(12 * screen);
  if (!lease) return std::unexpected(lease.error());

  d::Canvas canvas;
  canvas.width = static_cast<std::uint32_t>(gif->SWidth);
  canvas.height = static_cast<std::uint32_t>(gif->SHeight);
  canvas.rgba.assign(static_cast<std::size_t>(screen) * 4, 0);

  DecodedRaster out;
  out.codec = RasterCodec::gif;
  out.image.width = canvas.width;
  out.image.height = canvas.height;
  out.image.layout = PixelLayout::rgba8;

  std::uint64_t frames = 0;
  std::uint64_t total = 4 * screen;
  GraphicsControlBlock control{};
  bool has_control = false;
  int previous_disposal = DISPOSAL_UNSPECIFIED;
  d::FrameRect previous_rect;
  while (true) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) {
      if (frames > 255 || total > kPixelBudgetBytes) return std::unexpected(std::string(d::kFramesOverBudget));
      return prefixed_error(d::kFrameFailed, d::error_text(gif->Error));
    }
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == EXTENSION_RECORD_TYPE) {
      if (auto skipped = d::skip_extension(gif, control, has_control); !skipped) {
        return prefixed_error(d::kFrameFailed, skipped.error());
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (frames > 255 || total > kPixelBudgetBytes) return std::unexpected(std::string(d::kFramesOverBudget));
    if (DGifGetImageDesc(gif) == GIF_ERROR) {
      return prefixed_error(d::kFrameFailed, d::error_text(gif->Error));
    }
    // The previous frame's disposal applies before this frame is drawn.
    if (previous_disposal == DISPOSE_BACKGROUND) {
      d::clear_rect(canvas, previous_rect);
    } else if (previous_disposal == DISPOSE_PREVIOUS && !canvas.saved.empty()) {
      canvas.rgba = canvas.saved;
    }
    const int disposal = has_control ? control.DisposalMode : DISPOSAL_UNSPECIFIED;
    const int transparent = has_control ? control.TransparentColor : NO_TRANSPARENT_COLOR;
    if (disposal == DISPOSE_PREVIOUS) {
      canvas.saved = canvas.rgba;
    } else {
      std::vector<std::uint8_t>().swap(canvas.saved);
    }
    if (auto drawn = d::decode_frame(gif, canvas, transparent); !drawn) {
      return prefixed_error(d::kFrameFailed, drawn.error());
    }
    if (frames == 0) out.image.pixels = canvas.rgba;
    previous_disposal = disposal;
    previous_rect = {gif->Image.Left, gif->Image.Top, gif->Image.Width, gif->Image.Height};
    has_control = false;
    control = GraphicsControlBlock{};
    total += 4 * screen;
    ++frames;
  }
  if (frames == 0) return std::unexpected(std::string("GIF 没有可解码帧"));
  out.frames = frames;
  out.orientation = 1;
  out.lease = std::move(*lease);
  return out;
}

}  // namespace hadrel::agent_core::raster_decoders
