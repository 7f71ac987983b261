/*
 * Tests turning theme pictures into cached JPEG thumbnails, and the cloud preview cache. Pictures
 * are written with libvips into a temporary resource root, read_theme_preview is called through an
 * AppState, its base64 answer is decoded, and the JPEG is decoded again to check size, bands and
 * pixel colours. HOME points at a temporary directory, so stored thumbnails land where previews()
 * and cloud() look, and tests can inspect or tamper with them. The helpers behind the cache,
 * thumbnail_size, thumbnail_key, preview_directory and lanczos3_resample, are also checked on
 * their own.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>

#include "core/base64.h"
#include "core/preview_cache.h"
#include "core/thumbnail.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

using Rgb = std::array<int, 3>;

// ---- pictures made for the tests ----------------------------------------------------------------------

struct Unref {
  // Deleter that lets std::unique_ptr own a libvips object by dropping its GObject reference.
  void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// A picture of the given size and bands whose pixel at (x, y) is fill(x, y, band); saved by libvips in the
// format the file name's suffix names (options may follow in brackets, e.g. "a.png[bitdepth=16]").
// `page_height` stacks frames (for GIF).
void save_picture(const fs::path& path, int width, int height, int bands,
                  const std::function<int(int x, int y, int band)>& fill, VipsBandFormat format = VIPS_FORMAT_UCHAR,
                  std::string options = "", int page_height = 0) {
  // libvips is started once per process; the static keeps the first result for every later call.
  static const bool ready = VIPS_INIT("velmo-tests") == 0;
  ASSERT_TRUE(ready);
  // Samples take one byte each, or two for VIPS_FORMAT_USHORT, the only 16-bit format this helper
  // handles.
  const size_t sample = format == VIPS_FORMAT_USHORT ? 2 : 1;
  std::vector<uint8_t> pixels(size_t(width) * height * bands * sample);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b) {
        // Interleaved layout, row by row, bands kept together: in a 3-band picture of width 4,
        // pixel (2, 1) starts at index (1·4 + 2)·3 = 18.
        const size_t i = (size_t(y) * width + x) * bands + b;
        const int v = fill(x, y, b);
        // 16-bit samples go in the machine's byte order, which is how
        // vips_image_new_from_memory_copy reads them.
        if (format == VIPS_FORMAT_USHORT) reinterpret_cast<uint16_t*>(pixels.data())[i] = static_cast<uint16_t>(v);
        else pixels[i] = static_cast<uint8_t>(v);
      }
  Image image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands, format));
  ASSERT_TRUE(image);
  const bool sixteen = format == VIPS_FORMAT_USHORT;
  // The interpretation tells the savers to treat the bands as sRGB or grey, 8 or 16 bits, rather
  // than as generic multiband data.
  image->Type = bands >= 3 ? (sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                           : (sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  // With page-height set, an image 200 high with page height 100 holds two stacked frames, which
  // the GIF saver writes as an animation.
  if (page_height) vips_image_set_int(image.get(), "page-height", page_height);
  fs::create_directories(path.parent_path());
  // The options are appended to the file name, where libvips parses them as saver options.
  ASSERT_EQ(vips_image_write_to_file(image.get(), (path.string() + options).c_str(), nullptr), 0)
      << vips_error_buffer();
}

void save_solid(const fs::path& path, int width, int height, Rgb colour) {
  save_picture(path, width, height, 3, [&](int, int, int b) { return colour[size_t(b)]; });
}

// A PNG whose header promises a grey 8-bit picture of width × height, followed by data that is not even
// a zlib stream: any attempt to decode it fails, so an answer about its size proves nothing was decoded.
uint32_t crc32(std::string_view bytes) {
  // Bitwise reflected CRC-32: 0u - (crc & 1u) is all ones when the low bit is set, so the
  // polynomial is XORed in only then.
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string png_header_only(uint32_t width, uint32_t height) {
  // A PNG chunk: four-byte big-endian data length, then type and data, then the CRC over type and
  // data.
  const auto chunk = [](std::string type, std::string data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(data.size() >> shift));
    const std::string body = type + data;
    out += body;
    const uint32_t crc = crc32(body);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(crc >> shift));
    return out;
  };
  std::string ihdr;
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "\x00\x01garbage") +
         chunk("IEND", "");
}

// ---- looking at a thumbnail ---------------------------------------------------------------------------

struct Thumbnail {
  int width = 0, height = 0, bands = 0;
  Image image;
  // Reads the rounded first three bands at (x, y); on failure it records a test failure and
  // returns (-1, -1, -1), which no expectation matches.
  Rgb at(int x, int y) const {
    double* values = nullptr;
    int n = 0;
    if (!image || vips_getpoint(image.get(), &values, &n, x, y, nullptr) != 0) {
      ADD_FAILURE() << "no pixel at " << x << ", " << y << ": " << vips_error_buffer();
      vips_error_clear();
      return {-1, -1, -1};
    }
    Rgb rgb{int(std::lround(values[0])), int(std::lround(values[1])), int(std::lround(values[2]))};
    // vips_getpoint allocates the values array and leaves freeing it to the caller.
    g_free(values);
    return rgb;
  }
};

Thumbnail decode_jpeg(const std::string& bytes) {
  Thumbnail t;
  // The loader reads from the caller's bytes later on; copy the pixels out while they are alive.
  Image loaded(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (loaded) t.image.reset(vips_image_copy_memory(loaded.get()));
  if (!t.image) {
    ADD_FAILURE() << "not a picture: " << vips_error_buffer();
    return t;
  }
  // Confirms the answer is really a JPEG, not merely something libvips can load.
  EXPECT_STREQ(vips_foreign_find_load_buffer(bytes.data(), bytes.size()), "VipsForeignLoadJpegBuffer");
  t.width = t.image->Xsize;
  t.height = t.image->Ysize;
  t.bands = t.image->Bands;
  return t;
}

void expect_near(Rgb actual, Rgb expected, int tolerance, const std::string& what) {
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << what << ": channel " << i << " of (" << actual[0] << ", "
                                                   << actual[1] << ", " << actual[2] << ")";
}

// The JPEG's frame marker and the first value of its first quantisation table.
struct JpegMarkers {
  std::vector<int> frames;  // 0xC0 baseline, 0xC2 progressive, ...
  int first_quantiser = -1;
};

// Walks the segments after the two-byte start marker: each is 0xFF, a marker byte and a big-endian
// length that counts itself but not the marker, so the next segment starts 2 + length further on.
// It stops at a byte other than 0xFF or at start of scan, after which coded data follows without a
// length.
JpegMarkers scan_markers(const std::string& jpeg) {
  JpegMarkers m;
  for (size_t i = 2; i + 4 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) break;
    const int marker = static_cast<unsigned char>(jpeg[i + 1]);
    const size_t length = (size_t(static_cast<unsigned char>(jpeg[i + 2])) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    // Frame markers are 0xC0 to 0xCF except 0xC4, 0xC8 and 0xCC, which share that range but are
    // not frame markers.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) m.frames.push_back(marker);
    // Byte i + 4 holds precision and table number, so i + 5 is the table's first value; only the
    // first quantisation segment counts.
    if (marker == 0xDB && m.first_quantiser < 0) m.first_quantiser = static_cast<unsigned char>(jpeg[i + 5]);
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  return m;
}

// ---- fixture -----------------------------------------------------------------------------------------

class PreviewTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir root;
  // Members are built in declaration order, so HOME already points at the temporary home when
  // state is made.
  ScopedEnv env{{{"HOME", home.path().string()}}};
  // root is the resource root, below which relative preview paths resolve.
  AppState state{AppPaths{root.path().string(), "node", (root.path() / "src" / "cli.mjs").string()}};

  fs::path previews() const { return home.path() / "Library" / "Caches" / "velmo-skin-studio-previews"; }

  // read_theme_preview answers base64 text; decoding it gives the raw JPEG bytes, and an error
  // passes through unchanged.
  Result<std::string> preview_bytes(const std::string& path) {
    auto answer = read_theme_preview(state, path);
    if (!answer) return answer;
    return base64_decode(*answer);
  }

  // Returns an empty Thumbnail after recording the failure, so pixel checks on it fail as well.
  Thumbnail preview(const fs::path& picture) {
    auto bytes = preview_bytes(picture.string());
    if (!bytes) {
      ADD_FAILURE() << picture << ": " << bytes.error();
      return {};
    }
    return decode_jpeg(*bytes);
  }

  // The error_code makes a missing cache directory read as no names; sorting lets the result be
  // compared with a fixed list.
  std::vector<std::string> stored_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(previews(), ec)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
};

// Sets access and modification time to the same second and nanosecond, so tests can change the key
// without changing the second.
void set_mtime(const fs::path& path, int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// ---- size rule ---------------------------------------------------------------------------------------

TEST(ThumbnailSize, LargerSideBecomes400RoundingHalvesAwayFromZero) {
  // The larger side becomes 400 and the other scales with it, halves rounding up and never below
  // 1: 6000 × 4000 gives 4000·400/6000 = 266.7 → 267, 800 × 5 gives 2.5 → 3, 800 × 3 gives 1.5 →
  // 2, 100000 × 2 gives 0.008 → 1. Smaller pictures grow the same way, 1 × 1 to 400 × 400.
  const std::pair<PictureSize, PictureSize> cases[] = {
      {{400, 400}, {400, 400}}, {{100, 50}, {400, 200}},   {{1000, 10}, {400, 4}},   {{10000, 1}, {400, 1}},
      {{1, 10000}, {1, 400}},   {{1, 1}, {400, 400}},      {{50, 100}, {200, 400}},  {{6000, 4000}, {400, 267}},
      {{4000, 4000}, {400, 400}}, {{3000, 2000}, {400, 267}}, {{800, 5}, {400, 3}}, {{800, 3}, {400, 2}},
      {{799, 2}, {400, 1}},     {{400, 200}, {400, 200}},  {{100000, 2}, {400, 1}}, {{3, 2}, {400, 267}},
  };
  for (const auto& [picture, expected] : cases)
    EXPECT_EQ(thumbnail_size(picture), expected) << picture.width << " x " << picture.height;
}

TEST_F(PreviewTest, EveryFormatAndSizeGivesTheExactThumbnailSize) {
  struct Case {
    std::string name;
    PictureSize size;
    PictureSize expected;
  };
  // Sizes come out exact whatever decoding shortcut is taken: 1234 × 567 gives 567·400/1234 =
  // 183.8 → 184, 3001 × 1999 gives 266.4 → 266, and 37 × 401 shrinks only its height, to 37 × 400.
  const Case cases[] = {
      {"a.png", {400, 400}, {400, 400}},   {"b.png", {100, 50}, {400, 200}},    {"c.png", {1000, 10}, {400, 4}},
      {"d.png", {10000, 1}, {400, 1}},     {"e.jpg", {400, 400}, {400, 400}},   {"f.jpg", {100, 50}, {400, 200}},
      {"g.jpg", {1000, 10}, {400, 4}},     {"h.jpg", {10000, 1}, {400, 1}},     {"i.webp", {100, 50}, {400, 200}},
      {"j.webp", {1000, 10}, {400, 4}},    {"k.gif", {100, 50}, {400, 200}},    {"l.gif", {1000, 10}, {400, 4}},
      // decoded at a fraction of the size first (JPEG by 4, WebP by 3), then filtered
      {"m.jpg", {6000, 40}, {400, 3}},     {"n.webp", {3000, 2000}, {400, 267}}, {"o.jpg", {1234, 567}, {400, 184}},
      {"p.jpg", {3001, 1999}, {400, 266}}, {"q.png", {37, 401}, {37, 400}},
  };
  for (const auto& c : cases) {
    const fs::path path = root / c.name;
    // A varied pattern instead of a flat colour, so decoding and resampling have real work to do.
    save_picture(path, c.size.width, c.size.height, 3, [](int x, int y, int b) { return (x * 7 + y * 3 + b * 50) % 256; });
    const Thumbnail t = preview(path);
    EXPECT_EQ(PictureSize(t.width, t.height), c.expected) << c.name;
    EXPECT_EQ(t.bands, 3) << c.name;
  }
}

TEST_F(PreviewTest, ThumbnailIsABaselineJpegOfQuality75) {
  save_solid(root / "a.png", 640, 480, {10, 200, 30});
  auto bytes = preview_bytes((root / "a.png").string());
  ASSERT_TRUE(bytes) << bytes.error();
  const JpegMarkers markers = scan_markers(*bytes);
  // Exactly one frame marker, 0xC0, rules out progressive or any other coding.
  EXPECT_EQ(markers.frames, std::vector<int>{0xC0});
  // The standard luminance table starts with 16; quality 75 scales it by one half.
  EXPECT_EQ(markers.first_quantiser, 8);
}

// ---- what the thumbnail shows ------------------------------------------------------------------------

TEST_F(PreviewTest, ShowsThePictureInEveryFormatAndLayout) {
  // Left half red, right half blue: channel order, orientation and each decoder's colours.
  const auto halves = [](int width) {
    // The fill for a picture of that width: red on the left half, blue on the right.
    return [width](int x, int, int b) { return x < width / 2 ? (b == 0 ? 220 : 20) : (b == 2 ? 220 : 20); };
  };
  const std::tuple<std::string, std::string, int> pictures[] = {
      {"h.jpg", "", 800},     {"h.png", "", 800},  {"h.webp", "", 800},  {"h.gif", "", 800},
      {"big.jpg", "", 4000},  {"small.png", "", 40},  // shrunk while decoding; enlarged
      {"progressive.jpg", "[interlace=true]", 2000}, {"interlaced.png", "[interlace=true]", 800},
  };
  // Each picture is twice as wide as tall, so each thumbnail is 400 × 200; x = 40 and x = 360 lie
  // well inside their halves, away from the blurred seam at 200.
  for (const auto& [name, options, width] : pictures) {
    save_picture(root / name, width, width / 2, 3, halves(width), VIPS_FORMAT_UCHAR, options);
    const Thumbnail t = preview(root / name);
    ASSERT_EQ(t.width, 400) << name;
    expect_near(t.at(40, 100), {220, 20, 20}, 12, name + " left");
    expect_near(t.at(360, 100), {20, 20, 220}, 12, name + " right");
  }
}

TEST_F(PreviewTest, CmykJpegIsConvertedToRgb) {
  save_solid(root / "rgb.png", 600, 300, {30, 60, 200});
  // The PNG is read back and converted to CMYK, so libvips writes a four-band JPEG.
  Image rgb(vips_image_new_from_file((root / "rgb.png").c_str(), nullptr));
  ASSERT_TRUE(rgb);
  VipsImage* cmyk = nullptr;
  ASSERT_EQ(vips_colourspace(rgb.get(), &cmyk, VIPS_INTERPRETATION_CMYK, nullptr), 0) << vips_error_buffer();
  // owner releases cmyk when the test ends.
  Image owner(cmyk);
  ASSERT_EQ(vips_image_write_to_file(cmyk, (root / "cmyk.jpg").c_str(), nullptr), 0) << vips_error_buffer();
  Image check(vips_image_new_from_file((root / "cmyk.jpg").c_str(), nullptr));
  ASSERT_EQ(check->Bands, 4) << "the fixture must be a four-channel JPEG";
  // Saturated blue lies outside the CMYK gamut; expect what the colour profiles make of it, not the original.
  VipsImage* back = nullptr;
  ASSERT_EQ(vips_colourspace(check.get(), &back, VIPS_INTERPRETATION_sRGB, nullptr), 0);
  Thumbnail expected;
  // The reference is the CMYK file converted back to sRGB by libvips, held in a Thumbnail so at()
  // can sample it.
  expected.image.reset(back);

  const Thumbnail t = preview(root / "cmyk.jpg");
  EXPECT_EQ(t.bands, 3);
  // The 600 × 300 picture becomes a 400 × 200 thumbnail, a scale of 2/3, so reference point (300,
  // 150) matches thumbnail point (200, 100).
  const Rgb want = expected.at(300, 150);
  EXPECT_GT(want[2], want[0] + 50) << "still clearly blue";
  expect_near(t.at(200, 100), want, 6, "CMYK");
}

TEST_F(PreviewTest, TransparentAreasShowTheColourStoredUnderThem) {
  // Opaque green on the left; on the right fully transparent pixels that store (200, 30, 60).
  save_picture(root / "t.png", 600, 300, 4, [](int x, int, int b) {
    if (x < 300) return std::array{0, 180, 0, 255}[size_t(b)];
    return std::array{200, 30, 60, 0}[size_t(b)];
  });
  const Thumbnail t = preview(root / "t.png");
  ASSERT_EQ(t.bands, 3);
  expect_near(t.at(50, 100), {0, 180, 0}, 10, "opaque side");
  expect_near(t.at(350, 100), {200, 30, 60}, 10, "transparent side");
}

TEST_F(PreviewTest, GreyAndSixteenBitPicturesBecome8BitRgb) {
  save_picture(root / "grey.png", 200, 100, 1, [](int, int, int) { return 90; });
  save_picture(root / "grey_alpha.png", 200, 100, 2, [](int, int, int b) { return b == 0 ? 90 : 0; });
  // Sample values with two equal bytes, such as 0x8080, give 0x80 whether divided by 257 or
  // shifted right by 8, so either reduction passes.
  save_picture(root / "deep.png", 200, 100, 3, [](int, int, int b) { return std::array{0x8080, 0x2020, 0xF0F0}[size_t(b)]; },
               VIPS_FORMAT_USHORT, "[bitdepth=16]");
  save_picture(root / "grey.jpg", 1200, 600, 1, [](int, int, int) { return 90; });
  const std::pair<std::string, Rgb> cases[] = {
      {"grey.png", {90, 90, 90}}, {"grey_alpha.png", {90, 90, 90}}, {"deep.png", {0x80, 0x20, 0xF0}}, {"grey.jpg", {90, 90, 90}}};
  for (const auto& [name, colour] : cases) {
    const Thumbnail t = preview(root / name);
    EXPECT_EQ(t.bands, 3) << name;
    // Every picture ends at 400 × 200, the PNGs enlarged from 200 × 100 and grey.jpg shrunk from
    // 1200 × 600, and (200, 100) is the middle.
    expect_near(t.at(200, 100), colour, 4, name);
  }
}

TEST_F(PreviewTest, AnimatedGifShowsItsFirstFrame) {
  // Two 200 × 100 frames: red, then blue.
  save_picture(root / "frames.gif", 200, 200, 3,
               [](int, int y, int b) { return y < 100 ? (b == 0 ? 230 : 10) : (b == 2 ? 230 : 10); }, VIPS_FORMAT_UCHAR,
               "", 100);
  // "n", -1 loads every page, proving the fixture really holds two frames.
  Image check(vips_image_new_from_file((root / "frames.gif").c_str(), "n", -1, nullptr));
  ASSERT_TRUE(check);
  ASSERT_EQ(vips_image_get_n_pages(check.get()), 2) << "the fixture must hold two frames";

  const Thumbnail t = preview(root / "frames.gif");
  // 400 × 200 is one 200 × 100 frame scaled up, not the 200 × 200 stack, and its middle shows the
  // red frame.
  EXPECT_EQ(PictureSize(t.width, t.height), PictureSize(400, 200));
  expect_near(t.at(200, 100), {230, 10, 10}, 12, "first frame");
}

TEST_F(PreviewTest, FormatComesFromTheLeadingBytesBeforeTheExtension) {
  save_solid(root / "real.png", 100, 100, {250, 250, 0});
  // Both copies hold PNG bytes; only their names differ.
  fs::copy_file(root / "real.png", root / "named.jpg");
  fs::copy_file(root / "real.png", root / "no_extension");
  for (const std::string name : {"named.jpg", "no_extension"}) expect_near(preview(root / name).at(10, 10), {250, 250, 0}, 8, name);
}

// ---- the cache ---------------------------------------------------------------------------------------

TEST_F(PreviewTest, StoresUnderTheKeyAndAnswersItWithoutOpeningThePicture) {
  const fs::path picture = root / "p.png";
  save_solid(picture, 300, 200, {255, 0, 0});
  // A fixed time lets the key be recomputed unchanged after the content is replaced.
  set_mtime(picture, 1700000000, 123456789);
  auto first = read_theme_preview(state, picture.string());
  ASSERT_TRUE(first) << first.error();
  // The key comes from the path, length and modification time, and names the stored file.
  const std::string key = thumbnail_key_of(picture);
  EXPECT_EQ(stored_names(), std::vector<std::string>{key}) << "one thumbnail, no transient file left";
  // The stored file holds the very JPEG whose base64 was answered.
  EXPECT_EQ(base64_encode(test::read_file(previews() / key)), *first);

  // Same size and time, content no picture at all: only a cache hit can still answer.
  const auto size = fs::file_size(picture);
  test::write_file(picture, std::string(size, 'x'));
  set_mtime(picture, 1700000000, 123456789);
  ASSERT_EQ(thumbnail_key_of(picture), key);
  auto second = read_theme_preview(state, picture.string());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
}

TEST_F(PreviewTest, ANewModificationTimeMakesANewThumbnail) {
  const fs::path picture = root / "p.png";
  save_solid(picture, 300, 200, {255, 0, 0});
  set_mtime(picture, 1700000000, 0);
  expect_near(preview(picture).at(10, 10), {255, 0, 0}, 8, "first");
  const std::string old_key = thumbnail_key_of(picture);

  save_solid(picture, 300, 200, {0, 0, 255});
  // The key uses nanosecond time, so one nanosecond is enough to make a different key.
  set_mtime(picture, 1700000000, 1);  // one nanosecond later
  const std::string new_key = thumbnail_key_of(picture);
  EXPECT_NE(new_key, old_key);
  expect_near(preview(picture).at(10, 10), {0, 0, 255}, 8, "after the change");
  auto names = stored_names();
  EXPECT_EQ(names.size(), 2u) << "the superseded thumbnail stays";
  EXPECT_TRUE(std::ranges::count(names, new_key) == 1 && std::ranges::count(names, old_key) == 1);
}

TEST_F(PreviewTest, AnEmptyStoredThumbnailIsReplaced) {
  const fs::path picture = root / "p.png";
  save_solid(picture, 300, 200, {0, 255, 0});
  const fs::path stored = previews() / thumbnail_key_of(picture);
  // An empty file under the right key is treated as absent rather than answered.
  test::write_file(stored, "");
  expect_near(preview(picture).at(10, 10), {0, 255, 0}, 8, "regenerated");
  EXPECT_GT(fs::file_size(stored), 0u);
}

TEST_F(PreviewTest, AnUnwritableCacheStillAnswers) {
  save_solid(root / "p.png", 300, 200, {0, 255, 0});
  // HOME is a file, so the preview directory cannot be created below it.
  test::write_file(home / "file", "");
  // This HOME is in force until the end of the test.
  ScopedEnv file_home({{"HOME", (home / "file").string()}});
  expect_near(preview(root / "p.png").at(10, 10), {0, 255, 0}, 8, "uncached");
}

TEST_F(PreviewTest, RelativePathsAreTakenBelowTheResourceRoot) {
  save_solid(root / "themes" / "x.webp", 100, 100, {9, 99, 199});
  auto bytes = preview_bytes("themes/x.webp");
  ASSERT_TRUE(bytes) << bytes.error();
  expect_near(decode_jpeg(*bytes).at(5, 5), {9, 99, 199}, 8, "relative");
  // The stored key is taken from the resolved absolute path, not the relative text.
  EXPECT_TRUE(fs::exists(previews() / thumbnail_key_of(root / "themes" / "x.webp")));
}

// ---- failures ----------------------------------------------------------------------------------------

TEST_F(PreviewTest, FailureTexts) {
  const std::string r = root.path().string();
  test::write_file(root / "garbage.png", "hello, not a picture");
  test::write_file(root / "garbage.txt", "hello, not a picture");
  test::write_file(root / "empty.gif", "");
  test::write_file(root / "empty.webp", "");
  fs::create_directories(root / "folder.png");
  save_picture(root / "whole.jpg", 300, 300, 3, [](int x, int y, int b) { return (x * y + b * 85) % 256; });
  const std::string whole = test::read_file(root / "whole.jpg");
  // A third of the JPEG keeps its header but cuts off most of its pixel data.
  test::write_file(root / "cut.jpg", whole.substr(0, whole.size() / 3));

  // A relative path is reported in its resolved form below the resource root, so both spellings of
  // missing.png give the same text.
  const std::pair<std::string, std::string> exact[] = {
      {"missing.png", "Failed to open " + r + "/missing.png: No such file or directory"},
      {r + "/missing.png", "Failed to open " + r + "/missing.png: No such file or directory"},
      {"folder.png", "Failed to open " + r + "/folder.png: Is a directory"},
      {"garbage.png", "Failed to decode " + r + "/garbage.png: Not a PNG file"},
      {"garbage.txt", "Failed to decode " + r + "/garbage.txt: The image format could not be determined"},
      {"empty.gif", "Failed to decode " + r + "/empty.gif: the file is empty"},
      {"empty.webp", "Failed to decode " + r + "/empty.webp: the file is empty"},
  };
  for (const auto& [path, text] : exact) {
    auto answer = read_theme_preview(state, path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), text);
  }
  // A picture cut short fails while its pixels are decoded, not while its header is read.
  auto cut = read_theme_preview(state, "cut.jpg");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Failed to decode " + r + "/cut.jpg: VipsJpeg: Premature end of input file");
  EXPECT_EQ(stored_names(), std::vector<std::string>{}) << "failures store nothing";
}

TEST_F(PreviewTest, PicturesOverTheDecodeLimitAreRefusedBeforeDecoding) {
  // Grey 8-bit: 16384 × 32768 is exactly 512 MiB and is decoded (and fails on its broken data);
  // one more row is refused from the header alone.
  test::write_file(root / "edge.png", png_header_only(16384, 32768));
  // 16384 × 32769 one-byte pixels is 536870912 + 16384 = 536887296 bytes, the figure in the
  // expected text.
  test::write_file(root / "over.png", png_header_only(16384, 32769));
  test::write_file(root / "huge.png", png_header_only(1000000, 1000000));

  const std::string r = root.path().string();
  auto over = read_theme_preview(state, "over.png");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Failed to decode " + r +
                              "/over.png: the decoded picture would need 536887296 bytes, more than the limit of 536870912");
  auto huge = read_theme_preview(state, "huge.png");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("more than the limit of 536870912"), std::string::npos) << huge.error();

  // edge.png sits exactly at the limit, so it is decoded and fails on its broken data instead.
  auto edge = read_theme_preview(state, "edge.png");
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().find("limit"), std::string::npos) << "at the limit it is decoded: " << edge.error();
  // rfind with position 0 returning 0 means the text begins with that prefix.
  EXPECT_EQ(edge.error().rfind("Failed to decode " + r + "/edge.png: ", 0), 0u) << edge.error();
}

// ---- the thumbnail key -------------------------------------------------------------------------------

constexpr unsigned __int128 u128(uint64_t high, uint64_t low) { return (static_cast<unsigned __int128>(high) << 64) | low; }

TEST(ThumbnailKey, MatchesTheIndependentOracle) {
  // From CPython 3.11's SipHash-1-3: PYTHONHASHSEED=0 python3.11 tests/fixtures/siphash_vectors.py
  struct Vector {
    std::string path;
    std::optional<uint64_t> length;
    std::optional<unsigned __int128> modified;
    std::string key;
  };
  // The vectors cover a missing time, a missing length and time, non-ASCII and relative paths, and
  // the largest length and time; each key is 16 hex digits followed by .jpg.
  const Vector vectors[] = {
      {"/Users/me/Pictures/cat.png", 123456ULL, u128(0x0000000000000000ULL, 0x17979cfe3d85cd15ULL), "c2c70952924ff149.jpg"},
      {"/home/u/图片/背景 1.webp", 1ULL, u128(0x0000000000000000ULL, 0x0000000000000000ULL), "18e4385a4f1c03c7.jpg"},
      {"/tmp/x.gif", 0ULL, std::nullopt, "7ca098be05f6a235.jpg"},
      {"/tmp/missing.png", std::nullopt, std::nullopt, "c417c1fb019efb77.jpg"},
      {"relative/a.jpg", 18446744073709551615ULL, u128(0xffffffffffffffffULL, 0xffffffffffffffffULL), "fc625e7d9bb781ac.jpg"},
      {"/pics/85.jpg", 4096ULL, u128(0x0000000000000000ULL, 0x112210f4768db400ULL), "07a4af291e544982.jpg"},
  };
  for (const auto& v : vectors) EXPECT_EQ(thumbnail_key(v.path, v.length, v.modified), v.key) << v.path;
}

TEST(ThumbnailKey, ReadsLengthAndNanosecondTimeFromTheFile) {
  TempDir dir;
  const fs::path file = dir / "pic.png";
  const std::string text = file.string();
  test::write_file(file, std::string(4096, 'x'));

  set_mtime(file, 1700000000, 123456789);
  // The time enters as nanoseconds since the epoch: 1700000000 s and 123456789 ns give
  // 1700000000123456789.
  EXPECT_EQ(thumbnail_key_of(file), thumbnail_key(text, 4096, u128(0, 1700000000123456789ULL)));
  // Before the epoch the time is left out, the length stays.
  set_mtime(file, -5, 0);
  EXPECT_EQ(thumbnail_key_of(file), thumbnail_key(text, 4096, std::nullopt));
  // A file that does not exist has neither length nor time.
  EXPECT_EQ(thumbnail_key_of(dir / "missing.png"), thumbnail_key((dir / "missing.png").string(), std::nullopt, std::nullopt));
  // Bytes of the path that are not UTF-8 enter as U+FFFD.
  EXPECT_EQ(thumbnail_key_of(fs::path("/nowhere/\xff.png")), thumbnail_key("/nowhere/\xEF\xBF\xBD.png", std::nullopt, std::nullopt));
}

TEST(PreviewDirectory, UnderHomeElseUnderTheTemporaryDirectory) {
  {
    ScopedEnv env({{"HOME", std::string("/home/someone")}});
    EXPECT_EQ(preview_directory(), fs::path("/home/someone/Library/Caches/velmo-skin-studio-previews"));
  }
  // With HOME unset the same subpath is taken below TMPDIR.
  ScopedEnv env({{"HOME", std::nullopt}, {"TMPDIR", std::string("/var/tmp/x")}});
  EXPECT_EQ(preview_directory(), fs::path("/var/tmp/x/Library/Caches/velmo-skin-studio-previews"));
}

// ---- resampling --------------------------------------------------------------------------------------

TEST(Lanczos3, KeepsFlatAreasAndTheSameSizeAndAveragesFineDetail) {
  const PictureSize small{7, 5};
  std::vector<uint8_t> flat(size_t(small.width) * small.height * 3, 77);
  // Flat input stays exactly flat whether enlarged, shrunk to 1 × 1 or stretched in one direction
  // only.
  for (PictureSize to : {PictureSize{400, 286}, PictureSize{3, 2}, PictureSize{1, 1}, PictureSize{7, 400}}) {
    const auto out = lanczos3_resample(flat.data(), small, 3, to);
    ASSERT_EQ(out.size(), size_t(to.width) * to.height * 3);
    EXPECT_TRUE(std::ranges::all_of(out, [](uint8_t v) { return v == 77; })) << to.width << " x " << to.height;
  }

  std::vector<uint8_t> ramp(size_t(small.width) * small.height);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i * 7);
  // At the same size the resampler returns the input unchanged.
  EXPECT_EQ(lanczos3_resample(ramp.data(), small, 1, small), ramp);

  // One-pixel stripes shrunk by 10 average out instead of aliasing.
  const PictureSize wide{1000, 1};
  std::vector<uint8_t> stripes(1000);
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = i % 2 ? 255 : 0;
  const auto out = lanczos3_resample(stripes.data(), wide, 1, {100, 1});
  // The first and last five outputs are skipped, where the filter reaches past the edge; in
  // between, alternating 0 and 255 must average to 127.5.
  for (size_t i = 5; i < 95; ++i) EXPECT_NEAR(out[i], 127.5, 1.0) << i;
}

// ---- cloud preview cache -----------------------------------------------------------------------------

class CloudCacheTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.path().string()}}};
  // Cloud previews live in a cloud subdirectory of the same preview directory.
  fs::path cloud() const { return home.path() / "Library" / "Caches" / "velmo-skin-studio-previews" / "cloud"; }
};

TEST_F(CloudCacheTest, KeyRule) {
  // Rejected keys: empty, 129 characters, path separators, spaces, non-ASCII, "..", a newline and
  // an embedded NUL; read and write refuse each with the same text.
  const std::string invalid[] = {"",        std::string(129, 'a'), "a/b",   "a b",     "a\\b",  "图.webp",
                                 "a..b",    "..",                  "../x",  "x\n",     "é.webp", std::string("a\0b", 3)};
  for (const auto& key : invalid) {
    EXPECT_FALSE(is_valid_cloud_preview_key(key)) << key;
    auto read = read_cloud_preview_cache(key);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error(), "非法的预览缓存键");
    auto write = write_cloud_preview_cache(key, "QUJD");
    ASSERT_FALSE(write) << key;
    EXPECT_EQ(write.error(), "非法的预览缓存键");
  }
  // Accepted keys are up to 128 characters of letters, digits, '.', '-' and '_', including a lone
  // ".".
  const std::string valid[] = {std::string(128, 'z'), ".", "a.b", "v1-" + std::string(64, 'f') + ".webp",
                               "v1-theme-1-2048.webp", "A_Z-09"};
  for (const auto& key : valid) EXPECT_TRUE(is_valid_cloud_preview_key(key)) << key;
  ASSERT_TRUE(write_cloud_preview_cache(std::string(128, 'z'), "QUJD"));
  // Writing stores the decoded bytes; reading answers them base64-encoded again.
  EXPECT_EQ(read_cloud_preview_cache(std::string(128, 'z')).value_or("<error>"), "QUJD");
}

TEST_F(CloudCacheTest, WriteCreatesTheDirectoryAndReplacesEntries) {
  ASSERT_FALSE(fs::exists(cloud()));
  auto first = write_cloud_preview_cache("v1-a.webp", "Zmlyc3Q=");  // "first"
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(test::read_file(cloud() / "v1-a.webp"), "first");
  // White space around the base64 is ignored, and the later read answers the trimmed encoding.
  ASSERT_TRUE(write_cloud_preview_cache("v1-a.webp", " c2Vjb25kIQ==\n"));  // "second!", white space around
  EXPECT_EQ(test::read_file(cloud() / "v1-a.webp"), "second!");
  EXPECT_EQ(read_cloud_preview_cache("v1-a.webp").value_or("<error>"), "c2Vjb25kIQ==");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cloud())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"v1-a.webp"}) << "no transient file is left";
}

TEST_F(CloudCacheTest, MissingAndEmptyEntries) {
  auto never = read_cloud_preview_cache("never.webp");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "missing");

  test::write_file(cloud() / "empty.webp", "");
  // An empty entry reads as "missing" and is deleted; the second round reads the now absent file
  // and gets the same answer.
  for (int round = 0; round < 2; ++round) {
    auto empty = read_cloud_preview_cache("empty.webp");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "missing");
    EXPECT_FALSE(fs::exists(cloud() / "empty.webp")) << "the empty entry is deleted";
  }
}

TEST_F(CloudCacheTest, CheckOrderIsDataThenEmptinessThenKey) {
  // Checks run in this order: empty or all-white-space data, then the base64 errors, then the key;
  // "abc" fails on length, three not being a multiple of four, and "=AAA" on padding.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a/b", "", "预览数据为空"},
      {"a/b", " \n ", "预览数据为空"},
      {"ok.webp", "", "预览数据为空"},
      {"a/b", "abc", "Invalid base64 length"},
      {"a/b", "ab!d", "Invalid base64 character"},
      {"", "=AAA", "Invalid base64 padding"},
      {"a/b", "QUJD", "非法的预览缓存键"},
  };
  for (const auto& [key, data, text] : cases) {
    auto result = write_cloud_preview_cache(key, data);
    ASSERT_FALSE(result) << key << " / " << data;
    EXPECT_EQ(result.error(), text) << key << " / " << data;
  }
  // None of the refused writes created the cloud directory.
  EXPECT_FALSE(fs::exists(cloud())) << "refused writes create nothing";
}

TEST_F(CloudCacheTest, TheDotKeyNamesTheDirectoryItself) {
  // Creates the cloud directory holding one entry, x, with the bytes "ABC".
  ASSERT_TRUE(write_cloud_preview_cache("x", "QUJD"));
  // "." names the cloud directory itself, which reads as missing rather than as an entry.
  auto read = read_cloud_preview_cache(".");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing");
  auto write = write_cloud_preview_cache(".", "QUJD");
  ASSERT_FALSE(write);
  // The text is whatever the OS says about renaming a file onto that directory.
  test::write_file(home / "probe", "x");
  // Repeats a rename onto the directory so errno holds the OS's text for it; errno must be read
  // right after this call.
  ASSERT_NE(std::rename((home / "probe").c_str(), (cloud() / ".").c_str()), 0);
  EXPECT_EQ(write.error(), std::system_category().message(errno));
  EXPECT_EQ(std::distance(fs::directory_iterator(cloud()), fs::directory_iterator()), 1) << "no transient file is left";
  EXPECT_EQ(test::read_file(cloud() / "x"), "ABC") << "other entries are untouched";
}

TEST_F(CloudCacheTest, DirectoryThatCannotBeCreatedAnswersTheOsText) {
  // A file where the preview directory belongs makes creating cloud below it fail with the OS text
  // for that case.
  test::write_file(home / "Library" / "Caches" / "velmo-skin-studio-previews", "a file, not a directory");
  auto write = write_cloud_preview_cache("k", "QUJD");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "Not a directory");
}

}  // namespace
}  // namespace velmo
