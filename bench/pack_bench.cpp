// The whole packing step on a real project tree: walk, read, Deflate level 6
// and archive assembly. The tree comes from BRAX_BENCH_PROJECT (default
// /tmp/brax-corpus), any project worth measuring, e.g. a Cargo project with
// its vendored crates (`cargo vendor`). Peak memory is measured around the
// run, e.g. `/usr/bin/time -v pack_bench`; the goal is about the archive size
// plus the largest single file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fun_zip/packer.h"

namespace {

void BM_PackProject(benchmark::State& state) {
  const char* project = std::getenv("BRAX_BENCH_PROJECT");
  if (::chdir(project != nullptr ? project : "/tmp/brax-corpus") != 0) {
    state.SkipWithError("no project tree; set BRAX_BENCH_PROJECT");
    return;
  }
  std::size_t archive_size = 0;
  for (auto _ : state) {
    brax::Bytes archive = brax::pack_project();
    archive_size = archive.size();
    benchmark::DoNotOptimize(archive.data());
  }
  state.counters["archive_bytes"] = static_cast<double>(archive_size);
}
BENCHMARK(BM_PackProject)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
