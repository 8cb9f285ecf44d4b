// Reading and writing a large manifest: 100,000 files of 10 chunks each.
// Manifest::deserialize is measured beside nlohmann::json::parse of the same
// text. ZELKOR_BENCH_MANIFEST_OUT=<file> also writes the compact text there,
// for side-by-side runs of other tools.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "zelkor/common/files.h"
#include "zelkor/patch/manifest.h"

namespace {

using zelkor::patch::Manifest;

constexpr int file_count = 100'000;
constexpr int chunks_per_file = 10;

// Takes the state by reference and advances it on each call, so every value drawn depends on how
// many calls came before it.
std::uint64_t next_random(std::uint64_t& state) {
  // splitmix64: deterministic and fast.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::string random_id(std::uint64_t& state) {
  // Pads each of the four 64-bit draws to 16 hex digits, so every id is "b3:" followed by 64 hex
  // characters.
  return fmt::format("b3:{:016x}{:016x}{:016x}{:016x}", next_random(state), next_random(state), next_random(state),
                     next_random(state));
}

Manifest make_manifest() {
  // The fixed seed makes every run build the same manifest, so timings compare the same input.
  std::uint64_t state = 42;
  Manifest m;
  m.format_version = 1;
  m.channel = "live";
  m.version = "2.14.0";
  m.build_id = "build-20240611-1";
  m.chunk_base_url = "https://cdn.zelkor.gg/live/chunks";
  m.files.reserve(file_count);
  for (int i = 0; i < file_count; ++i) {
    zelkor::patch::ManifestFile file;
    // The file index modulo 100 spreads files over 100 folders, for example i = 1234 gives
    // "Content/Paks/dir34/file01234.pak".
    file.path = fmt::format("Content/Paks/dir{:02}/file{:05}.pak", i % 100, i);
    file.hash = random_id(state);
    for (int c = 0; c < chunks_per_file; ++c) {
      // The size lies in [65536, 65536 + 2^20 - 1].
      auto size = static_cast<std::uint32_t>(65536 + next_random(state) % (1 << 20));
      // The stored size lies in [size/2, size - 1], since the remainder is below size/2. Because
      // size/2 is at least 32768, the modulus is never zero.
      auto stored = static_cast<std::uint32_t>(size / 2 + next_random(state) % (size / 2));
      file.chunks.push_back({random_id(state), size, stored});
      file.size += size;
    }
    // install_bytes is the sum of all file sizes, and each file size is the sum of its chunk
    // sizes.
    m.install_bytes += file.size;
    m.files.push_back(std::move(file));
  }
  m.launch = {"Binaries/Win64/Game.exe", {"-fullscreen"}};
  m.signature = "sig:" + random_id(state);
  return m;
}

const Manifest& manifest() {
  // This function-local static builds the manifest once, on first call, and later calls share it.
  static const Manifest m = make_manifest();
  return m;
}

const std::string& compact_text() {
  static const std::string text = [] {
    std::string t = manifest().serialize();
    // An unset or empty variable skips the write. The write happens once, when the text is first
    // built.
    if (const char* out = std::getenv("ZELKOR_BENCH_MANIFEST_OUT"); out && *out) {
      // A failed write is only reported on stderr, and the benchmarks still run.
      if (auto written = zelkor::common::write_file(out, t); !written)
        fmt::print(stderr, "cannot write {}: {}\n", out, written.error().message());
    }
    return t;
  }();
  return text;
}

const std::string& pretty_text() {
  static const std::string text = manifest().serialize_pretty();
  return text;
}

void run_deserialize(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = Manifest::deserialize(text);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Counts the input text's length per iteration, so the reported rate is parse throughput over
  // the same bytes that nlohmann parses.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void run_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ManifestDeserializeCompact(benchmark::State& state) { run_deserialize(state, compact_text()); }
void BM_NlohmannParseCompact(benchmark::State& state) { run_nlohmann(state, compact_text()); }
void BM_ManifestDeserializePretty(benchmark::State& state) { run_deserialize(state, pretty_text()); }
void BM_NlohmannParsePretty(benchmark::State& state) { run_nlohmann(state, pretty_text()); }

void BM_ManifestSerialize(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = manifest().serialize();
    // Every iteration serializes the same manifest, so the last length stands for all of them.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_ManifestSerializePretty(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = manifest().serialize_pretty();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// Each benchmark reports wall-clock time in milliseconds.
BENCHMARK(BM_ManifestDeserializeCompact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NlohmannParseCompact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestDeserializePretty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NlohmannParsePretty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestSerialize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestSerializePretty)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
