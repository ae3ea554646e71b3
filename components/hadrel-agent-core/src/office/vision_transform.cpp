// Orientation, resampling and opacity of decoded rasters, for every sample
// layout (8-bit, 16-bit native order, 32-bit float).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <hadrel_agent_core/office/vision_prepare.hpp>

namespace hadrel::agent_core {

namespace vision_transform_detail {

struct Axis {
  // Per target index: first source index and its weights.
  std::vector<std::size_t> first;
  std::vector<std::vector<float>> weights;
};

// Triangle filter whose support widens with the reduction ratio.
Axis triangle_axis(std::uint32_t source, std::uint32_t target) {
  Axis axis;
  axis.first.resize(target);
  axis.weights.resize(target);
  const double ratio = static_cast<double>(source) / target;
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // triangle radius 1, widened
  for (std::uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(center - support));
    const auto right = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t lo = std::max<std::int64_t>(left, 0);
    const std::int64_t hi = std::min<std::int64_t>(right, source);
    std::vector<float> weights;
    double total = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double distance = std::abs((j + 0.5 - center) / scale);
      const double w = distance < 1.0 ? 1.0 - distance : 0.0;
      weights.push_back(static_cast<float>(w));
      total += w;
    }
    if (total <= 0) {
      // Degenerate window: take the nearest source sample.
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, source - 1);
      axis.first[i] = static_cast<std::size_t>(nearest);
      axis.weights[i] = {1.0F};
      continue;
    }
    for (float& w : weights) w = static_cast<float>(w / total);
    axis.first[i] = static_cast<std::size_t>(lo);
    axis.weights[i] = std::move(weights);
  }
  return axis;
}

template <class Sample>
float load(const std::uint8_t* at) {
  Sample value;
  std::memcpy(&value, at, sizeof value);
  return static_cast<float>(value);
}

template <class Sample>
void store(std::uint8_t* at, float value) {
  Sample out;
  if constexpr (std::is_floating_point_v<Sample>) {
    out = value;
  } else {
    const float max = static_cast<float>(std::numeric_limits<Sample>::max());
    out = static_cast<Sample>(std::clamp(std::round(value), 0.0F, max));
  }
  std::memcpy(at, &out, sizeof out);
}

template <class Sample>
RasterImage resample(const RasterImage& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t channels = layout_channels(image.layout);
  const std::size_t sample = sizeof(Sample);
  const Axis horizontal = triangle_axis(image.width, width);
  const Axis vertical = triangle_axis(image.height, height);

  // Horizontal pass into floats, then vertical pass into samples.
  std::vector<float> middle(static_cast<std::size_t>(width) * image.height * channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * channels * sample;
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& weights = horizontal.weights[x];
      for (std::size_t c = 0; c < channels; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < weights.size(); ++k) {
          acc += weights[k] * load<Sample>(row + ((horizontal.first[x] + k) * channels + c) * sample);
        }
        middle[(static_cast<std::size_t>(y) * width + x) * channels + c] = acc;
      }
    }
  }
  RasterImage out;
  out.width = width;
  out.height = height;
  out.layout = image.layout;
  out.pixels.resize(static_cast<std::size_t>(width) * height * channels * sample);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& weights = vertical.weights[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < weights.size(); ++k) {
          acc += weights[k] * middle[((vertical.first[y] + k) * width + x) * channels + c];
        }
        store<Sample>(out.pixels.data() + ((static_cast<std::size_t>(y) * width + x) * channels + c) * sample, acc);
      }
    }
  }
  return out;
}

}  // namespace vision_transform_detail

RasterImage apply_orientation(RasterImage image, std::uint8_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::size_t bpp = layout_pixel_bytes(image.layout);
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const bool swap = orientation >= 5;
  RasterImage out;
  out.layout = image.layout;
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.pixels.resize(image.pixels.size());
  const std::size_t ow = out.width;
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      std::size_t sx = x;
      std::size_t sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(out.pixels.data() + (y * ow + x) * bpp, image.pixels.data() + (sy * w + sx) * bpp, bpp);
    }
  }
  return out;
}

RasterImage resize_to_fit(const RasterImage& image, std::uint32_t bound) {
  namespace d = vision_transform_detail;
  if (image.width == 0 || image.height == 0) return image;
  const double scale = std::min(static_cast<double>(bound) / image.width, static_cast<double>(bound) / image.height);
  const auto width = static_cast<std::uint32_t>(std::max(1.0, std::round(image.width * scale)));
  const auto height = static_cast<std::uint32_t>(std::max(1.0, std::round(image.height * scale)));
  if (width == image.width && height == image.height) return image;
  switch (layout_sample_bytes(image.layout)) {
    case 1: return d::resample<std::uint8_t>(image, width, height);
    case 2: return d::resample<std::uint16_t>(image, width, height);
    default: return d::resample<float>(image, width, height);
  }
}

bool is_fully_opaque(const RasterImage& image) noexcept {
  switch (image.layout) {
    case PixelLayout::luma8:
    case PixelLayout::rgb8:
    case PixelLayout::luma16:
    case PixelLayout::rgb16:
    case PixelLayout::rgb32f: return true;
    case PixelLayout::luma_alpha8:
    case PixelLayout::rgba8: {
      const std::size_t channels = layout_channels(image.layout);
      for (std::size_t i = channels - 1; i < image.pixels.size(); i += channels) {
        if (image.pixels[i] != 255) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace hadrel::agent_core
