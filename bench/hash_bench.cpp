// Throughput of hash_file on a large file in the page cache, and of hash_bytes
// on buffers of chunk-like sizes.
//
//   ZELKOR_BENCH_FILE   the file to hash; else hash-1g.bin in the user's benchmark
//                       cache (bench_cache.h), made once (1 GiB of pseudo-random
//                       bytes) when absent or short.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench_cache.h"
#include "zelkor/patch/hash.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultFileSize = std::uint64_t{1} << 30;

// Deterministic, incompressible filler.
void fill_random(std::string& buffer, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    __builtin_memcpy(&buffer[i], &z, 8);
  }
}

bool make_file(const fs::path& path, std::uint64_t size) {
  fs::path temp = path;
  temp += ".partial";
  FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) return false;
  std::string block(1 << 20, '\0');
  std::uint64_t state = 42;
  bool ok = true;
  for (std::uint64_t written = 0; ok && written < size; written += block.size()) {
    fill_random(block, state);
    ok = std::fwrite(block.data(), 1, block.size(), out) == block.size();
  }
  ok = std::fclose(out) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) fs::remove(temp, ec);
  return ok && !ec;
}

// The file to hash, already read once so that it sits in the page cache.
const fs::path* bench_file() {
  static const fs::path* path = []() -> const fs::path* {
    static fs::path chosen;
    std::error_code ec;
    if (const char* env = std::getenv("ZELKOR_BENCH_FILE"); env != nullptr && *env != '\0') {
      chosen = env;
    } else {
      const fs::path cache = zelkor::bench::cache_dir();
      if (cache.empty()) return nullptr;
      chosen = cache / "hash-1g.bin";
      if (fs::file_size(chosen, ec) < kDefaultFileSize || ec) {
        if (!make_file(chosen, kDefaultFileSize)) return nullptr;
      }
    }
    if (!zelkor::patch::hash_file(chosen)) return nullptr;  // warms the page cache
    return &chosen;
  }();
  return path;
}

void BM_HashFile(benchmark::State& state) {
  const fs::path* path = bench_file();
  if (path == nullptr) {
    state.SkipWithError("no benchmark file (set ZELKOR_BENCH_FILE)");
    return;
  }
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(*path, ec));
  for (auto _ : state) {
    auto hash = zelkor::patch::hash_file(*path);
    if (!hash) {
      state.SkipWithError(hash.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(hash->data());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(path->string());
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HashBytes(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  std::uint64_t seed = 7;
  fill_random(bytes, seed);
  for (auto _ : state) {
    std::string hash = zelkor::patch::hash_bytes(bytes);
    benchmark::DoNotOptimize(hash.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashBytes)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
