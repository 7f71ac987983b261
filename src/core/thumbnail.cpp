#include "core/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>

#include "core/text.h"

namespace velmo {
namespace fs = std::filesystem;

PictureSize thumbnail_size(PictureSize picture) {
  const double r = std::min(double{kThumbnailSide} / picture.width, double{kThumbnailSide} / picture.height);
  const auto side = [r](int length) { return std::max(1, static_cast<int>(std::round(length * r))); };
  return {side(picture.width), side(picture.height)};
}

namespace {

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

struct Taps {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Taps> axis_taps(int from, int to) {
  const double ratio = static_cast<double>(from) / to;
  const double widen = std::max(1.0, ratio);
  const double support = 3.0 * widen;
  std::vector<Taps> taps(static_cast<size_t>(to));
  for (int out = 0; out < to; ++out) {
    const double centre = (out + 0.5) * ratio;
    const int left = std::clamp(static_cast<int>(std::floor(centre - support)), 0, from - 1);
    const int right = std::clamp(static_cast<int>(std::ceil(centre + support)), left + 1, from);
    Taps& t = taps[static_cast<size_t>(out)];
    t.first = left;
    double sum = 0.0;
    for (int i = left; i < right; ++i) {
      const double w = lanczos3((i + 0.5 - centre) / widen);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum != 0.0)
      for (float& w : t.weights) w = static_cast<float>(w / sum);
  }
  return taps;
}

}  // namespace

std::vector<uint8_t> lanczos3_resample(const uint8_t* pixels, PictureSize from, int bands, PictureSize to) {
  const auto columns = axis_taps(from.width, to.width);
  const auto rows = axis_taps(from.height, to.height);
  // Across first into floats, then down, so only the final values are rounded.
  std::vector<float> across(static_cast<size_t>(from.height) * to.width * bands);
  for (int y = 0; y < from.height; ++y) {
    const uint8_t* line = pixels + static_cast<size_t>(y) * from.width * bands;
    float* out = across.data() + static_cast<size_t>(y) * to.width * bands;
    for (int x = 0; x < to.width; ++x) {
      const Taps& t = columns[static_cast<size_t>(x)];
      for (int b = 0; b < bands; ++b) {
        float v = 0.0f;
        for (size_t k = 0; k < t.weights.size(); ++k) v += t.weights[k] * line[(t.first + k) * bands + b];
        out[x * bands + b] = v;
      }
    }
  }
  std::vector<uint8_t> result(static_cast<size_t>(to.height) * to.width * bands);
  const size_t stride = static_cast<size_t>(to.width) * bands;
  for (int y = 0; y < to.height; ++y) {
    const Taps& t = rows[static_cast<size_t>(y)];
    for (size_t i = 0; i < stride; ++i) {
      float v = 0.0f;
      for (size_t k = 0; k < t.weights.size(); ++k) v += t.weights[k] * across[(t.first + k) * stride + i];
      result[static_cast<size_t>(y) * stride + i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return result;
}

namespace {

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;

enum class Format { Jpeg, Png, Webp, Gif };

struct ThreadBuffers {
  ~ThreadBuffers() { vips_thread_shutdown(); }
};

struct FileDescriptor {
  int fd;
  ~FileDescriptor() { ::close(fd); }
};

// Some decoders (libpng's among them) report why they stopped only as a libvips warning, not in the error
// buffer. Warnings are kept per thread instead of printed: the header is read on the calling thread.
thread_local std::string last_vips_warning;

void keep_vips_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  last_vips_warning = message ? message : "";
}

// libvips keeps its state for the whole process; the first thumbnail sets it up, on whichever thread.
bool vips_ready() {
  static const bool ready = [] {
    const auto quiet = G_LOG_LEVEL_MASK & ~(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(quiet), keep_vips_warning, nullptr);
    if (VIPS_INIT("velmo") != 0) return false;
    // Every picture is read once per key, and the operation cache would only keep decoded pixels alive
    // (and could answer a stale picture after the file changed under the same path).
    vips_cache_set_max(0);
    return true;
  }();
  return ready;
}

// libvips reports failures in a process-wide buffer of lines; take them (and clear it) as one line.
std::string take_vips_error() {
  std::unique_ptr<char, decltype(&g_free)> raw(vips_error_buffer_copy(), g_free);
  std::string text = raw ? raw.get() : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::ranges::replace(text, '\n', ' ');
  if (text.empty()) text = last_vips_warning;
  return text.empty() ? std::string("libvips failed without a message") : utf8_lossy(text);
}

std::optional<Format> format_from_bytes(const unsigned char* head, size_t n) {
  const auto starts = [&](const char* magic, size_t length, size_t at = 0) {
    return n >= at + length && std::memcmp(head + at, magic, length) == 0;
  };
  if (starts("\xFF\xD8\xFF", 3)) return Format::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n", 8)) return Format::Png;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::Gif;
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return Format::Webp;
  return std::nullopt;
}

std::optional<Format> format_from_extension(const fs::path& picture) {
  std::string ext = picture.extension().string();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
  if (ext == ".png") return Format::Png;
  if (ext == ".webp") return Format::Webp;
  if (ext == ".gif") return Format::Gif;
  return std::nullopt;
}

// Builds the loader only: libvips reads the header now and the pixels when the pipeline asks for them.
// `shrink` > 1 decodes JPEG (a whole power of two) and WebP at a fraction of the full size.
Result<Image> open_picture(VipsSource* source, Format format, double shrink) {
  VipsImage* out = nullptr;
  int rc = -1;
  const auto access = VIPS_ACCESS_SEQUENTIAL;
  const auto fail_on = VIPS_FAIL_ON_TRUNCATED;
  switch (format) {
    case Format::Jpeg:
      rc = vips_jpegload_source(source, &out, "access", access, "fail_on", fail_on, "shrink", static_cast<int>(shrink),
                                nullptr);
      break;
    case Format::Webp:
      rc = vips_webpload_source(source, &out, "access", access, "fail_on", fail_on, "scale", 1.0 / shrink, nullptr);
      break;
    case Format::Png: rc = vips_pngload_source(source, &out, "access", access, "fail_on", fail_on, nullptr); break;
    case Format::Gif: rc = vips_gifload_source(source, &out, "access", access, "fail_on", fail_on, nullptr); break;
  }
  if (rc != 0) return fail(take_vips_error());
  return Image(out);
}

// One step of the pipeline: a libvips operation writing its output image, or the libvips error.
template <class Operation>
Result<Image> step(Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) return fail(take_vips_error());
  return Image(out);
}

// How much smaller to decode: as much as the format offers while leaving a factor of at least two to the
// Lanczos filter, so the result keeps the filter's quality. JPEG decodes at 1/2, 1/4 or 1/8 (DCT scaling),
// WebP at any scale (libwebp's own area-averaging rescaler).
double load_shrink(Format format, PictureSize picture, PictureSize target) {
  const double factor = std::min(double(picture.width) / target.width, double(picture.height) / target.height);
  if (format == Format::Jpeg) {
    for (int shrink : {8, 4, 2})
      if (factor / shrink >= 2.0) return shrink;
    return 1;
  }
  if (format == Format::Webp && factor > 2.0) return factor / 2.0;
  return 1;
}

// Decodes and scales to the thumbnail: 8-bit RGB in memory, exactly `thumbnail_size` of the picture.
// Errors are the decoder's texts.
Result<Image> decode_scaled(int fd, Format format) {
  Source source(vips_source_new_from_descriptor(fd));
  if (!source) return fail(take_vips_error());
  auto image = open_picture(source.get(), format, 1);
  if (!image) return image;

  const PictureSize full{(*image)->Xsize, (*image)->Ysize};
  const uint64_t decoded_bytes = uint64_t(full.width) * uint64_t(full.height) * uint64_t((*image)->Bands) *
                                 vips_format_sizeof((*image)->BandFmt);
  if (decoded_bytes > kDecodeLimitBytes)
    return fail("the decoded picture would need " + std::to_string(decoded_bytes) +
                " bytes, more than the limit of " + std::to_string(kDecodeLimitBytes));

  const PictureSize target = thumbnail_size(full);
  if (const double shrink = load_shrink(format, full, target); shrink > 1.0) {
    image = open_picture(source.get(), format, shrink);
    if (!image) return image;
  }

  // Alpha is dropped, not blended: transparent areas show the colours stored under them.
  if (vips_image_hasalpha(image->get())) {
    image = step([&](VipsImage** out) {
      return vips_extract_band(image->get(), out, 0, "n", (*image)->Bands - 1, nullptr);
    });
    if (!image) return image;
  }
  if ((*image)->Type != VIPS_INTERPRETATION_sRGB && vips_colourspace_issupported(image->get())) {
    image = step([&](VipsImage** out) {
      return vips_colourspace(image->get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!image) return image;
  }
  if ((*image)->BandFmt != VIPS_FORMAT_UCHAR) {
    image = step([&](VipsImage** out) { return vips_cast_uchar(image->get(), out, nullptr); });
    if (!image) return image;
  }
  if ((*image)->Bands == 1) {
    image = step([&](VipsImage** out) {
      VipsImage* grey[] = {image->get(), image->get(), image->get()};
      return vips_bandjoin(grey, out, 3, nullptr);
    });
    if (!image) return image;
  } else if ((*image)->Bands > 3) {
    image = step([&](VipsImage** out) { return vips_extract_band(image->get(), out, 0, "n", 3, nullptr); });
    if (!image) return image;
  }

  const PictureSize loaded{(*image)->Xsize, (*image)->Ysize};
  if (loaded == target) {
    // Nothing to resample; decoding happens in the copy below.
  } else if (target.width <= loaded.width && target.height <= loaded.height) {
    image = step([&](VipsImage** out) {
      return vips_reduce(image->get(), out, double(loaded.width) / target.width, double(loaded.height) / target.height,
                         "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
    if (!image) return image;
    if (PictureSize{(*image)->Xsize, (*image)->Ysize} != target) {
      // Guard against a rounding difference inside libvips: the size rule is exact.
      image = step([&](VipsImage** out) {
        return vips_embed(image->get(), out, 0, 0, target.width, target.height, "extend", VIPS_EXTEND_COPY, nullptr);
      });
      if (!image) return image;
    }
  } else {
    // libvips enlarges only with interpolators, not with a Lanczos kernel; the picture is small here
    // (under 400 pixels on its long side), so it is resampled in memory.
    size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> pixels(vips_image_write_to_memory(image->get(), &size), g_free);
    if (!pixels) return fail(take_vips_error());
    const auto enlarged = lanczos3_resample(static_cast<const uint8_t*>(pixels.get()), loaded, 3, target);
    image = step([&](VipsImage** out) {
      *out = vips_image_new_from_memory_copy(enlarged.data(), enlarged.size(), target.width, target.height, 3,
                                             VIPS_FORMAT_UCHAR);
      return *out ? 0 : -1;
    });
    if (!image) return image;
  }
  // Decode and scale now, so that a broken picture is reported as a decoding failure, not an encoding one.
  return step([&](VipsImage** out) {
    *out = vips_image_copy_memory(image->get());
    return *out ? 0 : -1;
  });
}

}  // namespace

Result<std::string> make_thumbnail_jpeg(const fs::path& picture) {
  const std::string shown = utf8_lossy(picture.native());
  const int fd = ::open(picture.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open " + shown + ": " + os_error_text(errno));
  const FileDescriptor owner{fd};

  unsigned char head[16];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail("Failed to open " + shown + ": " + os_error_text(errno));

  const auto decode_failure = [&](const std::string& text) { return fail("Failed to decode " + shown + ": " + text); };
  const auto format =
      format_from_bytes(head, static_cast<size_t>(n)).or_else([&] { return format_from_extension(picture); });
  if (!format) return decode_failure("The image format could not be determined");
  // libvips 8.14 aborts the whole process on an empty WebP or GIF source, so an empty file stops here.
  if (struct stat info {}; ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
    return decode_failure("the file is empty");
  if (!vips_ready()) return decode_failure(take_vips_error());
  last_vips_warning.clear();
  // Pool threads are not libvips' own: free what it keeps for this thread once the thumbnail is done.
  const ThreadBuffers release;

  auto image = decode_scaled(fd, *format);
  if (!image) return decode_failure(image.error());

  void* buffer = nullptr;
  size_t length = 0;
  if (vips_jpegsave_buffer(image->get(), &buffer, &length, "Q", kThumbnailQuality, "interlace", FALSE, "strip", TRUE,
                           "optimize_coding", FALSE, nullptr) != 0)
    return fail("Failed to encode thumbnail: " + take_vips_error());
  std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return jpeg;
}

}  // namespace velmo
