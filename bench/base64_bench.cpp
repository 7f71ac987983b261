// Base64 of 1 MiB: ours beside OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock, in one run.
//   build/bin/base64_bench --benchmark_min_time=0.5

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "core/base64.h"

namespace {

// Built once, on the first call, and shared by every benchmark: 1 MiB of bytes from an mt19937
// seeded with 7, so every run encodes the same input; the cast keeps the low byte of each 32-bit
// draw.
const std::string& payload() {
  static const std::string bytes = [] {
    std::string b(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return bytes;
}

void Ours_Encode(benchmark::State& state) {
  // SetBytesProcessed counts the raw payload here and in all four benchmarks, so encode and decode
  // throughputs compare on the same bytes.
  for (auto _ : state) benchmark::DoNotOptimize(velmo::base64_encode(payload()));
  state.SetBytesProcessed(state.iterations() * payload().size());
}

void OpenSSL_Encode(benchmark::State& state) {
  for (auto _ : state) {
    // Four characters per 3-byte group rounded up, plus one for the NUL that EVP_EncodeBlock
    // writes: 1,048,576 bytes give 349,526 groups, 1,398,104 characters and 1,398,105 bytes.
    std::string out((payload().size() + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(payload().data()),
                    static_cast<int>(payload().size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * payload().size());
}

void Ours_Decode(benchmark::State& state) {
  // Encoded once, outside the timed loop, so only decoding is measured.
  const std::string text = velmo::base64_encode(payload());
  for (auto _ : state) benchmark::DoNotOptimize(velmo::base64_decode(text));
  state.SetBytesProcessed(state.iterations() * payload().size());
}

void OpenSSL_Decode(benchmark::State& state) {
  const std::string text = velmo::base64_encode(payload());
  for (auto _ : state) {
    // Three bytes per 4-character group: 1,398,104 / 4 * 3 = 1,048,578 bytes.
    std::string out(text.size() / 4 * 3, '\0');
    benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * payload().size());
}

BENCHMARK(Ours_Encode);
BENCHMARK(OpenSSL_Encode);
BENCHMARK(Ours_Decode);
BENCHMARK(OpenSSL_Decode);

}  // namespace

BENCHMARK_MAIN();
