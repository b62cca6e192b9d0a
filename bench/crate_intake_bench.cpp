// The intake of a project's locked crates, as a job's worker runs it: cold
// (an empty crate store, every crate fetched from the registry, verified,
// unpacked and sealed) and from the store (nothing fetched, only sealed).
// bench/crate_intake.sh makes the registry and the project and sets:
//   BRAX_BENCH_REGISTRY  the registry's index URL (https://...)
//   BRAX_BENCH_CA        the CA file the registry's certificate chains to
//   BRAX_BENCH_PROJECT   a project directory with its Cargo.lock
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "server/crates/crate_intake.h"

namespace {

namespace fs = std::filesystem;
using brax::server::CrateIntake;
using brax::server::IntakeSettings;
using brax::server::RegistrySettings;

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::cerr << name << " is not set: run bench/crate_intake.sh\n";
    std::exit(2);
  }
  return value;
}

IntakeSettings settings_in(const fs::path& directory) {
  IntakeSettings settings;
  settings.directory = directory;
  RegistrySettings registry;
  registry.url = setting("BRAX_BENCH_REGISTRY");
  registry.extra_ca = setting("BRAX_BENCH_CA");
  settings.registry = registry;
  return settings;
}

void take_in_once(CrateIntake& intake, benchmark::State& state) {
  const auto result = intake.take_in(setting("BRAX_BENCH_PROJECT"), "bench");
  if (!result.ok) state.SkipWithError(result.log.c_str());
  benchmark::DoNotOptimize(result.log);
}

void BM_IntakeCold(benchmark::State& state) {
  const fs::path scratch = fs::temp_directory_path() / "brax-intake-bench";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(scratch);
    {
      CrateIntake intake(settings_in(scratch));
      state.ResumeTiming();
      take_in_once(intake, state);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  fs::remove_all(scratch);
}
BENCHMARK(BM_IntakeCold)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IntakeFromStore(benchmark::State& state) {
  const fs::path scratch = fs::temp_directory_path() / "brax-intake-bench";
  fs::remove_all(scratch);
  CrateIntake intake(settings_in(scratch));
  take_in_once(intake, state);  // fills the store
  for (auto _ : state) take_in_once(intake, state);
  fs::remove_all(scratch);
}
BENCHMARK(BM_IntakeFromStore)->Unit(benchmark::kMillisecond);

}  // namespace
