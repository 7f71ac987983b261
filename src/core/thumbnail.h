#pragma once
// Picture thumbnails: decode a JPEG, PNG, WebP or GIF, fit it into 400 × 400 with a Lanczos-3 filter and
// encode it as a baseline JPEG. Behind this header libvips does the decoding and encoding.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmo {

struct PictureSize {
  int width;
  int height;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

inline constexpr int kThumbnailSide = 400;
inline constexpr int kThumbnailQuality = 75;
// Pictures whose decoded pixels would take more than this are refused before anything is decoded.
inline constexpr uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

// The larger side becomes 400 (smaller pictures are enlarged), the other keeps the aspect ratio,
// rounded half away from zero, at least 1.
PictureSize thumbnail_size(PictureSize picture);

// Separable Lanczos-3 resampling of interleaved 8-bit pixels, centre convention, the kernel widened by
// the reduction factor when shrinking; edge taps are dropped and the rest renormalised.
std::vector<uint8_t> lanczos3_resample(const uint8_t* pixels, PictureSize from, int bands, PictureSize to);

// The thumbnail's JPEG bytes. Errors: "Failed to open <path>: <OS text>", "Failed to decode <path>: <text>",
// "Failed to encode thumbnail: <text>", with the path as UTF-8 text.
Result<std::string> make_thumbnail_jpeg(const std::filesystem::path& picture);

}  // namespace velmo
