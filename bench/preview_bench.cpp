// Thumbnails, cold, as whole processes: our read_theme_preview beside libvips' vipsthumbnail and
// ImageMagick's convert on the same pictures in one run; then a warm cache hit in process and the peak
// memory of the JPEG run.
//   build/bin/preview_bench [--runs N]      (VELMO_BENCH_PICTURES=DIR keeps the pictures between runs)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/preview_cache.h"

// Lets run_process start each child from this process's own environment.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One child's wall time and its ru_maxrss, which Linux reports in kilobytes.
struct Run {
  double ms;
  long peak_kib;
};

// Starts the program with its output thrown away and waits for it; the time is the whole process's.
Run run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides = {}) {
  // An inherited entry is dropped when an override has the same name up to and including '=':
  // "HOME=/x" compares the first 5 characters, so "HOME=/root" goes and "HOMEDIR=…" stays; the
  // overrides are then appended.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const bool overridden = std::ranges::any_of(env_overrides, [&](const std::string& o) {
      return entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
    });
    if (!overridden) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env_overrides.begin(), env_overrides.end());
  // These pointers point into argv and env_text, which outlive the spawn; both arrays end in
  // nullptr as posix_spawnp requires.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdout and stderr go to /dev/null so terminal writes are not timed; stdin is inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so the figure includes process creation, exec and start-up.
  const auto start = Clock::now();
  pid_t pid = 0;
  // Any spawn failure or non-zero exit ends the whole benchmark, so no figure is ever taken from a
  // failed run.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reaps this child and fills its own rusage, which is where the peak RSS comes from.
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", args[0], status);
    std::exit(1);
  }
  return {ms, usage.ru_maxrss};
}

// Needs at least one run; for an even count it takes the upper middle (4 runs: index 2), and the
// peak is the largest over all runs, not that of the median run.
Run median(std::vector<Run> runs) {
  std::ranges::sort(runs, {}, &Run::ms);
  long peak = 0;
  for (const auto& r : runs) peak = std::max(peak, r.peak_kib);
  return {runs[runs.size() / 2].ms, peak};
}

// Photo-like content: smooth shapes, fine detail and sensor noise, so the codecs do realistic work.
void make_picture(const fs::path& path, int width, int height, int bands, const std::string& options) {
  // Interleaved, row-major: the sample for band b of pixel (x, y) is at (y * width + x) * bands +
  // b.
  std::vector<uint8_t> pixels(size_t(width) * height * bands);
  // Fixed seed, so the pictures come out the same whenever they are made.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b) {
        double v;
        // Band 3 is the alpha channel, a slow gradient across 0 to 255; the colour bands are 128 ±
        // 70 in broad waves whose width differs by band, ± 25 in a fine diagonal ripple, ± 10
        // noise, clamped to a byte.
        if (b == 3) v = 255.0 * (0.5 + 0.5 * std::sin(x / 300.0) * std::cos(y / 200.0));
        else v = 128 + 70 * std::sin(x / (90.0 + 20 * b)) * std::cos(y / 60.0) + 25 * std::sin((x + 2 * y) / 7.0) + noise(rng);
        pixels[(size_t(y) * width + x) * bands + b] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  image->Type = VIPS_INTERPRETATION_sRGB;
  // The suffix such as "[Q=90]" carries save options in the filename, which libvips reads.
  if (vips_image_write_to_file(image, (path.string() + options).c_str(), nullptr) != 0) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), vips_error_buffer());
    std::exit(1);
  }
  g_object_unref(image);
}

struct Picture {
  std::string name, label;
  int width, height, bands;
  std::string options;
};
// Three cases: a large JPEG, a PNG with alpha and a WebP.
const Picture kPictures[] = {
    {"photo.jpg", "6000x4000 JPEG", 6000, 4000, 3, "[Q=90]"},
    {"alpha.png", "4000x4000 PNG+alpha", 4000, 4000, 4, ""},
    {"photo.webp", "3000x2000 WebP", 3000, 2000, 3, "[Q=80]"},
};

// A child makes the pictures, so that this process stays small: a spawned child's peak RSS counts the
// parent's pages until its exec.
int make_pictures(const char* directory, const char* argv0) {
  // libvips must be initialised before make_picture can create and save images.
  if (VIPS_INIT(argv0) != 0) return 1;
  for (const auto& p : kPictures) make_picture(fs::path(directory) / p.name, p.width, p.height, p.bands, p.options);
  return 0;
}

// The child: one cold read_theme_preview, as the app's worker pool would run it.
int one_preview(const char* picture) {
  // Exit 1 on an error and also on an empty answer, so the parent's status check fails for either.
  velmo::AppState state(velmo::AppPaths{"/", "", ""});
  auto answer = velmo::read_theme_preview(state, picture);
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().c_str());
    return 1;
  }
  return answer->empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The same binary re-runs itself in these two child modes; anything else is the parent.
  if (argc == 3 && std::strcmp(argv[1], "--one") == 0) return one_preview(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) return make_pictures(argv[2], argv[0]);
  int runs = 7;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  // A per-pid work directory keeps concurrent runs apart; it is removed at the end.
  const fs::path work = fs::temp_directory_path() / ("velmo-preview-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "out");
  // The children run this exact binary whatever argv[0] was; /proc/self/exe is Linux-only.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string convert = fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";

  const auto& pictures = kPictures;
  const char* keep = std::getenv("VELMO_BENCH_PICTURES");  // a directory to make them in once and keep
  const fs::path picture_dir = keep ? fs::path(keep) : work;
  // Only the third picture is checked; when it exists, all three are taken as made.
  if (!fs::exists(picture_dir / pictures[2].name)) {
    std::printf("making pictures in %s ...\n", picture_dir.c_str());
    fs::create_directories(picture_dir);
    run_process({self, "--make", picture_dir.string()});
  }

  std::printf("\ncold thumbnail to 400 px, whole process, median of %d (peak RSS: largest of the runs)\n", runs);
  std::printf("%-20s %16s %16s %8s %16s %9s\n", "picture", "velmo", "vipsthumbnail", "ratio", "ImageMagick", "IM/velmo");
  for (const auto& p : pictures) {
    const std::string in = (picture_dir / p.name).string();
    std::vector<Run> ours, vt, im;
    for (int i = 0; i < runs; ++i) {
      const fs::path home = work / ("home-" + std::to_string(i) + "-" + p.name);  // empty: a cold cache
      ours.push_back(run_process({self, "--one", in}, {"HOME=" + home.string()}));
      // Both peers also produce a 400x400-bounded JPEG at quality 75, written into work/out.
      vt.push_back(run_process({"vipsthumbnail", in, "-s", "400x400", "-o", (work / "out" / "vt.jpg").string() + "[Q=75]"}));
      im.push_back(run_process({convert, in, "-filter", "Lanczos", "-resize", "400x400", "-quality", "75",
                                (work / "out" / "im.jpg").string()}));
    }
    // The ratio column is ours over vipsthumbnail; the last column is ImageMagick over ours, so
    // above 1 means ours is faster.
    const Run o = median(ours), v = median(vt), m = median(im);
    std::printf("%-20s %7.0f ms %4ld MiB %7.0f ms %4ld MiB %7.2fx %7.0f ms %4ld MiB %8.1fx\n", p.label.c_str(), o.ms,
                o.peak_kib / 1024, v.ms, v.peak_kib / 1024, o.ms / v.ms, m.ms, m.peak_kib / 1024, m.ms / o.ms);
  }

  // In process: cold (the stored thumbnail removed each time) and warm (answered from the cache).
  setenv("HOME", (work / "home-inprocess").c_str(), 1);
  // HOME now points to a fresh directory for everything that follows in this process.
  velmo::AppState state(velmo::AppPaths{"/", "", ""});
  (void)velmo::read_theme_preview(state, (picture_dir / pictures[2].name).string());  // libvips starts once per process
  std::printf("\nin process (libvips already started), median\n");
  for (const auto& p : pictures) {
    const fs::path in = picture_dir / p.name;
    // Where the cached thumbnail of this picture lives; removing it makes the next call cold.
    const fs::path stored = velmo::preview_directory() / velmo::thumbnail_key_of(in);
    std::vector<double> cold, warm;
    for (int i = 0; i < runs; ++i) {
      // Removed before every cold call; the last cold call leaves the file behind, so each of the
      // 2000 warm calls is a hit.
      fs::remove(stored);
      const auto start = Clock::now();
      if (!velmo::read_theme_preview(state, in.string())) return 1;
      cold.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    for (int i = 0; i < 2000; ++i) {
      const auto start = Clock::now();
      if (!velmo::read_theme_preview(state, in.string())) return 1;
      warm.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::ranges::sort(cold);
    std::ranges::sort(warm);
    // Upper-middle medians, cold in milliseconds and warm in microseconds; the size is that of the
    // stored thumbnail.
    std::printf("%-20s cold %7.1f ms   warm hit %6.1f us (%zu-byte thumbnail)\n", p.label.c_str(), cold[cold.size() / 2],
                warm[warm.size() / 2], static_cast<size_t>(fs::file_size(stored)));
  }
  // The goals are only printed; nothing here checks them against the figures.
  std::printf("\ngoals: cold within 1.2x of vipsthumbnail, >= 3x ImageMagick on the JPEG, warm hit < 1 ms, JPEG peak < 64 MiB\n");
  // A kept picture directory lies outside work and survives; otherwise the pictures go with it.
  fs::remove_all(work);
  return 0;
}
