// Starts a GUI program and reports when its window first shows the page: the moment a chosen pixel of
// the program's window turns the page's background colour. Looking at the screen from outside measures the
// app and its floor the same way, with no hooks in either.
//
//   first_paint_probe RRGGBB X Y TIMEOUT_MS -- PROGRAM [ARGS...]
//
// Prints {"pid":N,"firstPaintMs":T} (T from just before exec), then stays until the program ends, passing
// SIGTERM on to it. Exit status 3 when the colour never showed.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace {

pid_t child = 0;

void pass_on(int signal) {
  if (child > 0) kill(child, signal);
}

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::optional<long> window_pid(Display* display, Window window) {
  static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success || !data)
    return std::nullopt;
  long pid = count == 1 ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : -1;
  XFree(data);
  return pid;
}

// The program's viewable top-level window big enough to hold the sample point.
Window find_window(Display* display, pid_t pid, int x, int y) {
  Window root_return, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (attributes.width <= x || attributes.height <= y) continue;
    if (window_pid(display, children[i]) == pid) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
    std::fprintf(stderr, "usage: first_paint_probe RRGGBB X Y TIMEOUT_MS -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const unsigned long want = std::strtoul(argv[1], nullptr, 16);
  const int x = std::atoi(argv[2]);
  const int y = std::atoi(argv[3]);
  const double timeout = std::atof(argv[4]);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "first_paint_probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  signal(SIGTERM, pass_on);
  signal(SIGINT, pass_on);

  const double start = now_ms();
  if (posix_spawnp(&child, argv[6], nullptr, nullptr, argv + 6, environ) != 0) {
    std::perror("first_paint_probe: spawn");
    return 2;
  }
  std::optional<double> painted;
  Window window = 0;
  while (!painted && now_ms() - start < timeout) {
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "first_paint_probe: the program ended before it painted\n");
      return 3;
    }
    if (!window) window = find_window(display, child, x, y);
    if (window) {
      if (XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
        if ((XGetPixel(image, 0, 0) & 0xffffff) == want) painted = now_ms() - start;
        XDestroyImage(image);
      }
    }
    if (!painted) usleep(2000);
  }
  if (!painted) {
    kill(child, SIGTERM);
    std::fprintf(stderr, "first_paint_probe: no paint within %.0f ms\n", timeout);
    return 3;
  }
  std::printf("{\"pid\":%d,\"firstPaintMs\":%.1f}\n", static_cast<int>(child), *painted);
  std::fflush(stdout);
  XCloseDisplay(display);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return 0;
}
