// Throughput of our own entry decoders, in uncompressed bytes per second.
// Goals on one x86_64 core: Deflate64 within 1.5x of zlib's inflate on the
// same data, PPMd at least 20 MB/s. The compressed inputs come from zlib and
// from 7-Zip (7z or 7zz on PATH; the 7-Zip cases are skipped without it).
//
// zlib's Deflate stream serves as Deflate64 input as long as it holds no
// match of length 258 (code 285 means something else in Deflate64); the
// set-up checks that our decoder reproduces the data from it.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fun_zip/codecs/codec_decoders.h"

namespace {

using brax::Bytes;

constexpr std::size_t kTextSize = 8 << 20;
constexpr std::size_t kPiece = 64 << 10;

// Source-code-like text: identifiers and punctuation from a small, skewed
// vocabulary, in lines with indentation.
const Bytes& text() {
  static const Bytes data = [] {
    std::mt19937 random(7);
    std::vector<std::string> words;
    for (const char* word :
         {"const", "auto", "return", "if",   "for",   "std::size_t", "int",
          "void",  "=",    "==",     "(",    ")",     "{",           "}",
          ";",     "+",    "<",      "->",   "state", "buffer",      "count",
          "value", "next", "bits",   "table"}) {
      words.push_back(word);
    }
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      const unsigned length = 3 + random() % 10;
      for (unsigned k = 0; k < length; ++k) {
        word += static_cast<char>(
            k > 0 && random() % 5 == 0 ? '_' : 'a' + random() % 26);
      }
      words.push_back(word);
    }
    Bytes out;
    while (out.size() < kTextSize) {
      out.insert(out.end(), 2 * (random() % 4), ' ');
      const unsigned line = 3 + random() % 9;
      for (unsigned w = 0; w < line; ++w) {
        const std::uint32_t pick = random() % words.size();
        const std::string& word = words[pick * pick / words.size()];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(' ');
      }
      out.push_back('\n');
    }
    out.resize(kTextSize);
    return out;
  }();
  return data;
}

// Real text: the C headers under /usr/include, in name order, up to the
// same size; empty where there are none.
const Bytes& headers() {
  static const Bytes data = [] {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator
             it("/usr/include", error),
         end;
         it != end; it.increment(error)) {
      if (it->is_regular_file(error) && it->path().extension() == ".h") {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    Bytes out;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      out.insert(out.end(), std::istreambuf_iterator<char>(in), {});
      if (out.size() >= kTextSize) break;
    }
    if (out.size() > kTextSize) out.resize(kTextSize);
    return out;
  }();
  return data;
}

Bytes zlib_deflate(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string seven_zip() {
  for (const char* name : {"7z", "7zz"}) {
    const std::string probe =
        std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return name;
  }
  return "";
}

// The raw data of the one entry of a ZIP that 7-Zip makes from `data`;
// empty without 7-Zip.
Bytes compress_with_7z(const Bytes& data, const std::string& options) {
  const std::string program = seven_zip();
  if (program.empty()) return {};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("brax_decoders_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "data.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()),
             static_cast<std::streamsize>(data.size()));
  const std::string command = program + " a -tzip " + options + " '" +
                              (dir / "out.zip").string() + "' '" +
                              (dir / "data.bin").string() + "' >/dev/null";
  Bytes zip;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(dir / "out.zip", std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(dir);
  if (zip.size() < 30) return {};
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(zip[at] | zip[at + 1] << 8);
  };
  const std::size_t size = u16(18) | u16(20) << 16;
  const std::size_t start = 30 + u16(26) + u16(28);
  if (start + size > zip.size()) return {};
  return Bytes(zip.begin() + start, zip.begin() + start + size);
}

// Decodes everything in kPiece pieces; the number of bytes, 0 on failure.
std::size_t drain(brax::EntryDecoder& decoder, Bytes& buffer) {
  std::size_t total = 0;
  for (;;) {
    std::string error;
    const std::optional<std::size_t> n = decoder.read(buffer, &error);
    if (!n) return 0;
    if (*n == 0) return total;
    total += *n;
  }
}

bool reproduces(std::unique_ptr<brax::EntryDecoder> decoder,
                const Bytes& data) {
  Bytes out;
  Bytes buffer(kPiece);
  for (;;) {
    std::string error;
    const std::optional<std::size_t> n = decoder->read(buffer, &error);
    if (!n) return false;
    if (*n == 0) return out == data;
    out.insert(out.end(), buffer.begin(), buffer.begin() + *n);
  }
}

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes& data = text();
  static const Bytes compressed = zlib_deflate(data);
  Bytes buffer(kPiece);
  for (auto _ : state) {
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      result = inflate(&stream, Z_NO_FLUSH);
    }
    if (result != Z_STREAM_END) state.SkipWithError("zlib inflate failed");
    inflateEnd(&stream);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

void BM_Deflate64OnZlibStream(benchmark::State& state) {
  const Bytes& data = text();
  static const Bytes compressed = zlib_deflate(data);
  if (!reproduces(brax::make_deflate64_decoder(compressed), data)) {
    state.SkipWithError("zlib's stream uses length 258; not Deflate64 input");
    return;
  }
  Bytes buffer(kPiece);
  for (auto _ : state) {
    auto decoder = brax::make_deflate64_decoder(compressed);
    benchmark::DoNotOptimize(drain(*decoder, buffer));
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Deflate64OnZlibStream)->Unit(benchmark::kMillisecond);

void BM_Deflate64On7zStream(benchmark::State& state) {
  const Bytes& data = text();
  static const Bytes compressed = compress_with_7z(data, "-mm=Deflate64 -mx=9");
  if (compressed.empty() ||
      !reproduces(brax::make_deflate64_decoder(compressed), data)) {
    state.SkipWithError("no 7-Zip Deflate64 stream");
    return;
  }
  Bytes buffer(kPiece);
  for (auto _ : state) {
    auto decoder = brax::make_deflate64_decoder(compressed);
    benchmark::DoNotOptimize(drain(*decoder, buffer));
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Deflate64On7zStream)->Unit(benchmark::kMillisecond);

// PPMd on the generated text (argument 0) and on the headers (1), with
// 7-Zip's default settings (order 8, 16 MiB: argument 0) and with -mx=9
// (order 12, 128 MiB, cut-off restore: 1).
void BM_Ppmd(benchmark::State& state) {
  const Bytes& data = state.range(0) == 0 ? text() : headers();
  static Bytes compressed[2][2];
  Bytes& input = compressed[state.range(0)][state.range(1)];
  if (input.empty() && !data.empty()) {
    input = compress_with_7z(
        data, state.range(1) == 0 ? "-mm=PPMd" : "-mm=PPMd -mx=9");
  }
  if (input.empty() ||
      !reproduces(brax::make_ppmd_decoder(input, data.size()), data)) {
    state.SkipWithError("no 7-Zip PPMd stream");
    return;
  }
  Bytes buffer(kPiece);
  for (auto _ : state) {
    auto decoder = brax::make_ppmd_decoder(input, data.size());
    benchmark::DoNotOptimize(drain(*decoder, buffer));
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Ppmd)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
