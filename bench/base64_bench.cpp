// Throughput of the Base64 codec on an archive-sized payload. The figures
// to reach on one x86_64 core: encode >= 1.5 GB/s, decode >= 1 GB/s (bytes
// of the binary side per second).
#include <benchmark/benchmark.h>

#include <random>

#include "fun_base64/base64.h"

namespace {

constexpr std::size_t kPayloadSize = 8 << 20;

const brax::Bytes& payload() {
  static const brax::Bytes bytes = [] {
    brax::Bytes random_bytes(kPayloadSize);
    std::mt19937_64 random(42);
    for (auto& byte : random_bytes) byte = static_cast<std::uint8_t>(random());
    return random_bytes;
  }();
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  const brax::Bytes& bytes = payload();
  for (auto _ : state) {
    std::string text = brax::base64_encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = brax::base64_encode(payload());
  for (auto _ : state) {
    brax::Bytes bytes = brax::base64_decode(text);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * payload().size());
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

}  // namespace
