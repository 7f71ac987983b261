// 200 theme switches on a real headless Chromium page: cdp_switch_theme beside chrome-remote-interface
// (defaults and local: true) and beside a floor, one new TCP connection with a tiny HTTP exchange, in one run.
//   (cd bench && npm ci) && build/bin/cdp_switch_bench [RUNS]
// The floor is measured from C++ and from Node; ours and the peer both do the whole operation each time:
// list targets, connect and upgrade, evaluate the switch snippet, close.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "chromium_fixture.h"
#include "core/cdp_evaluate.h"
#include "core/cdp_http.h"
#include "core/process.h"
#include "core/tcp_stream.h"

namespace {
using namespace velmo;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double median;
  double p95;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n)));  // nearest rank
  return {median, samples[std::max<size_t>(rank, 1) - 1]};
}

// One fresh connection, "GET /json/version", read in large chunks up to the end of the declared body (the
// browser keeps the connection open despite Connection: close): what any DevTools call costs at the least.
std::string floor_exchange(uint16_t port) {
  auto stream = TcpStream::connect_loopback(port, std::chrono::seconds(2));
  if (!stream) throw std::runtime_error("floor connect: " + stream.error());
  const std::string request =
      "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (!stream->write_all(request)) throw std::runtime_error("floor write failed");
  std::string response;
  char buffer[4096];
  for (;;) {
    auto n = stream->read_some(buffer, sizeof buffer);
    if (!n) throw std::runtime_error("floor read: " + n.error());
    if (*n == 0) return response;
    response.append(buffer, *n);
    const size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const std::string head = response.substr(0, head_end + 4);
    if (response.size() >= head.size() + http_content_length(head)) return response;
  }
}

std::vector<double> time_floor(uint16_t port, int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    floor_exchange(port);
    samples.push_back(ms_since(start));
  }
  return samples;
}

std::vector<double> time_ours(uint16_t port, int runs, const char* a, const char* b) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto switched = cdp_switch_theme(port, i % 2 ? a : b);
    samples.push_back(ms_since(start));
    if (!switched) throw std::runtime_error("cdp_switch_theme: " + switched.error());
  }
  return samples;
}

// Runs the Node peer in a mode ("local", "defaults", "floor"); nullopt (with the reason printed) when it
// cannot run here.
std::optional<std::vector<double>> time_peer(uint16_t port, int runs, const char* mode) {
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/cri_switch_peer.mjs";
  ProcessSpec spec{.program = "node", .args = {script, std::to_string(port), std::to_string(runs), mode}};
  auto run = run_and_capture(spec, std::chrono::minutes(5));
  if (!run || run->exit.status != 0) {
    std::fprintf(stderr, "chrome-remote-interface peer did not run (%s); did you run (cd bench && npm ci)?\n",
                 run ? run->err.c_str() : run.error().c_str());
    return std::nullopt;
  }
  const json output = json::parse(run->out, nullptr, false);
  if (!output.is_object() || !output["samples"].is_array()) return std::nullopt;
  return output["samples"].get<std::vector<double>>();
}

void row(const char* name, const Figures& f) { std::printf("  %-44s %8.3f ms %8.3f ms\n", name, f.median, f.p95); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // The machine may be shared: the runs are spread over rounds that take turns, so that a busy moment
  // weighs on every contender alike.
  constexpr int kRounds = 10;
  std::unique_ptr<test::Chromium> browser;
  try {
    browser = test::Chromium::start(test::fixture_url("skin_runtime_page.html"));
    const uint16_t port = browser->port();
    const std::string version_response = floor_exchange(port);
    const json version = json::parse(version_response.substr(version_response.find("\r\n\r\n") + 4), nullptr, false);

    // Warm the page, the browser's DevTools handler and our code paths before anything is timed.
    time_floor(port, 20);
    time_ours(port, 20, "warm-a", "warm-b");

    std::vector<double> floor, ours;
    std::optional<std::vector<double>> local = std::vector<double>{}, defaults = local, node_floor = local;
    auto add = [](std::optional<std::vector<double>>& all, std::optional<std::vector<double>> more) {
      if (all && more) all->insert(all->end(), more->begin(), more->end());
      else all.reset();
    };
    for (int round = 0; round < kRounds; ++round) {
      const int n = runs / kRounds + (round < runs % kRounds ? 1 : 0);
      if (n == 0) continue;
      const auto f = time_floor(port, n);
      floor.insert(floor.end(), f.begin(), f.end());
      const auto o = time_ours(port, n, "bench-a", "bench-b");
      ours.insert(ours.end(), o.begin(), o.end());
      if (local) add(local, time_peer(port, n, "local"));
      if (defaults) add(defaults, time_peer(port, n, "defaults"));
      if (node_floor) add(node_floor, time_peer(port, n, "floor"));
    }

    const Figures floor_figures = figures(floor), our_figures = figures(ours);
    std::printf("%d theme switches on %s (headless, port %u), in %d interleaved rounds\n", runs,
                version.is_object() ? version.value("Browser", "Chromium").c_str() : "Chromium", port, kRounds);
    std::printf("  %-44s %11s %11s\n", "", "median", "p95");
    row("floor: new TCP connection + tiny HTTP (C++)", floor_figures);
    if (node_floor) row("floor: new TCP connection + tiny HTTP (Node)", figures(*node_floor));
    row("velmo cdp_switch_theme", our_figures);
    if (local) row("chrome-remote-interface (local: true)", figures(*local));
    if (defaults) row("chrome-remote-interface (defaults)", figures(*defaults));
    std::printf("  median: %.2fx the C++ floor", our_figures.median / floor_figures.median);
    if (node_floor) std::printf(", %.2fx the Node floor", our_figures.median / figures(*node_floor).median);
    if (local) std::printf(", %.2fx faster than local: true", figures(*local).median / our_figures.median);
    if (defaults) std::printf(", %.2fx faster than defaults", figures(*defaults).median / our_figures.median);
    std::printf("\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cdp_switch_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
