// Reading a reply body from memory: Content-Length framing against chunked
// framing in 4 KiB chunks, so the cost of growing the body chunk by chunk
// shows beside the cost of reading it in one known length.
//
// Every body lands in fresh pages, as the one download of a client process
// does: glibc's adaptive mmap threshold would otherwise let a body under
// 32 MiB reuse the pages of the previous iteration, which no real download
// can, and compare a warm heap with a cold one.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fun_http_request/reply_reader.h"

namespace brax {
namespace {

constexpr std::size_t kChunkSize = 4096;

// Set before any benchmark runs; a fixed threshold also stops the adaptation.
[[maybe_unused]] const int kFreshPages = mallopt(M_MMAP_THRESHOLD, 128 * 1024);

// Hands out a fixed reply as a TLS stream would: up to 16 KiB per read.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const std::string& data) : data_(data) {}

  std::size_t read(std::span<std::uint8_t> into) override {
    std::size_t count =
        std::min({into.size(), std::size_t{16384}, data_.size() - at_});
    std::memcpy(into.data(), data_.data() + at_, count);
    at_ += count;
    return count;
  }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

std::string content_length_reply(std::size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n" + std::string(size, 'x');
}

std::string chunked_reply(std::size_t size) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = std::string(kChunkSize, 'x');
  char size_line[32];
  for (std::size_t left = size; left > 0;) {
    std::size_t take = std::min(left, kChunkSize);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", take);
    reply += size_line;
    reply.append(chunk, 0, take);
    reply += "\r\n";
    left -= take;
  }
  return reply + "0\r\n\r\n";
}

void read_body(benchmark::State& state, const std::string& reply) {
  for (auto _ : state) {
    MemorySource source(reply);
    HttpResponse response = read_reply(source);
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_ContentLength(benchmark::State& state) {
  read_body(state,
            content_length_reply(static_cast<std::size_t>(state.range(0))));
}

void BM_Chunked4KiB(benchmark::State& state) {
  read_body(state, chunked_reply(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_ContentLength)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Chunked4KiB)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace brax
