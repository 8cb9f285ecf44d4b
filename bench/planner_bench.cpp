// What planning costs beyond hashing: plan_patch of a manifest of 100,000 files
// and 1,000,000 chunks against an install folder where every file is intact,
// beside hash_file over the same files in the same order.
//
//   ZELKOR_BENCH_INSTALL   the install folder to use, made once and remade when it
//                          holds another count of files; else planner-install-N in
//                          the user's benchmark cache (bench_cache.h).
//   ZELKOR_BENCH_PLAN_FILES  N, the number of files (default 100,000), each of 10
//                          chunks of 1 KiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_cache.h"
#include "zelkor/common/files.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace {

namespace fs = std::filesystem;
using zelkor::patch::Manifest;
using zelkor::patch::ManifestChunk;
using zelkor::patch::ManifestFile;

constexpr int kChunksPerFile = 10;
constexpr std::size_t kChunkSize = 1024;

int file_count() {
  static const int count = [] {
    const char* env = std::getenv("ZELKOR_BENCH_PLAN_FILES");
    const int value = env != nullptr ? std::atoi(env) : 0;
    return value > 0 ? value : 100'000;
  }();
  return count;
}

fs::path install_dir() {
  if (const char* env = std::getenv("ZELKOR_BENCH_INSTALL"); env != nullptr && *env != '\0') return env;
  const fs::path cache = zelkor::bench::cache_dir();
  if (cache.empty()) std::abort();
  return cache / ("planner-install-" + std::to_string(file_count()));
}

// Deterministic content that never repeats a chunk.
std::string chunk_bytes(int file, int chunk) {
  std::string bytes(kChunkSize, '\0');
  std::uint64_t state = static_cast<std::uint64_t>(file) * 1000003u + static_cast<std::uint64_t>(chunk) + 1;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    __builtin_memcpy(&bytes[i], &z, 8);
  }
  return bytes;
}

// The manifest, and on first use the install folder that matches it.
const Manifest& intact_build() {
  static const Manifest manifest = [] {
    const fs::path root = install_dir();
    const fs::path marker = root / ".complete";
    const std::string count = std::to_string(file_count());
    auto marked = zelkor::common::read_file_text(marker);
    const bool have_files = marked && *marked == count;
    if (marked && !have_files) {  // made for another count: start afresh
      std::error_code ec;
      fs::remove_all(root, ec);
    }
    Manifest m;
    m.format_version = 1;
    m.channel = "live";
    m.version = "1.0.0";
    m.build_id = "bench";
    m.chunk_base_url = "http://127.0.0.1/content";
    m.launch.exe = "Game.exe";
    m.files.reserve(static_cast<std::size_t>(file_count()));
    for (int f = 0; f < file_count(); ++f) {
      ManifestFile file;
      file.path = "Content/dir" + std::to_string(f % 100) + "/file" + std::to_string(f) + ".pak";
      std::string content;
      for (int c = 0; c < kChunksPerFile; ++c) {
        std::string bytes = chunk_bytes(f, c);
        file.chunks.push_back(ManifestChunk{zelkor::patch::hash_bytes(bytes), kChunkSize, kChunkSize / 2});
        content += bytes;
      }
      file.size = content.size();
      file.hash = zelkor::patch::hash_bytes(content);
      if (!have_files) {
        fs::create_directories((root / file.path).parent_path());
        if (!zelkor::common::write_file(root / file.path, content)) std::abort();
      }
      m.install_bytes += file.size;
      m.files.push_back(std::move(file));
    }
    if (!have_files && !zelkor::common::write_file(marker, count)) std::abort();
    return m;
  }();
  return manifest;
}

void BM_PlanIntactInstall(benchmark::State& state) {
  const Manifest& manifest = intact_build();
  const fs::path root = install_dir();
  for (auto _ : state) {
    auto plan = zelkor::patch::plan_patch(root, root / ".staging", manifest, manifest, [](std::string_view) {});
    if (!plan || !plan->files.back().unchanged) state.SkipWithError("the install folder is not intact");
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.install_bytes));
}

void BM_HashEveryFile(benchmark::State& state) {
  const Manifest& manifest = intact_build();
  const fs::path root = install_dir();
  for (auto _ : state) {
    for (const ManifestFile& file : manifest.files) {
      auto hash = zelkor::patch::hash_file(root / file.path);
      benchmark::DoNotOptimize(hash);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.install_bytes));
}

BENCHMARK(BM_PlanIntactInstall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
