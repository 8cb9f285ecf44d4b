// The patch engine end to end on generated builds, for bench/run's side-by-side
// comparison with casync. One program with a command per step:
//
//   engine_bench make-trees --out DIR [--mib N]
//       Writes DIR/v1 and DIR/v2: two builds of about N MiB (default 2048),
//       deterministic (seeded), semi-compressible, with no content shared by
//       accident. v2 keeps most files of v1 (hard links), edits some by
//       overwrites, insertions and appends, deletes some and adds new ones.
//   engine_bench make-small-files --out DIR [--files N]
//       Writes DIR: N files (default 100,000) of 4 to 16 KiB, 100 to a folder,
//       the same filler, every file its own content.
//   engine_bench publish --source DIR --objects DIR --manifest FILE --version V [--launch PATH]
//       Publishes a tree: content-defined chunks around 1 MiB, zstd level 3
//       (a file below 256 KiB is one chunk).
//   engine_bench serve --root DIR
//       Serves DIR on loopback (paths map to files under DIR) and prints
//       "listening on http://127.0.0.1:PORT". GET /_stats answers the requests
//       and bytes of the files served since the start or the last
//       GET /_stats/reset. Runs until interrupted or standard input closes.
//   engine_bench update --install DIR --manifest FILE --base-url URL [--stop-after download]
//       Brings DIR to the manifest as the update job does: the prior manifest
//       copy, plan_patch, download_chunks (concurrency 12, with a control)
//       with apply_plan (pruning) beside it, building files as their chunks
//       arrive; apply_s is what the apply took after the download's end.
//       Prints the time of each stage, the byte
//       totals and the peak resident memory, one "name value" per line.
//       With --stop-after download, ends after the download stage (for
//       measuring that stage alone).
//   engine_bench apply-bound --install DIR --manifest FILE
//       The work the apply step cannot avoid: zstd-decode every distinct
//       stored chunk and hash_bytes it, then hash_file every installed file;
//       and, apart, the time to write the installed bytes once (a copy of
//       every file into a scratch folder beside DIR, removed afterwards).
//   engine_bench summary --manifest FILE [--base FILE] [--curl-config FILE --base-url URL]
//       Chunk figures of a build; with --base, what the build holds that the
//       base lacks; with --curl-config, a curl config fetching every distinct
//       object to /dev/null.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apply_internal.h"
#include "zelkor/common/error.h"
#include "zelkor/common/files.h"
#include "zelkor/common/runtime.h"
#include "zelkor/devserver/fixtures.h"
#include "zelkor/devserver/server.h"
#include "zelkor/patch/apply.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/download.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace {

namespace fs = std::filesystem;
using zelkor::common::Result;
using zelkor::common::Status;
using zelkor::patch::Manifest;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------- generated content

// xoshiro256** seeded through splitmix64: fast, and the same bytes for the same seed everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& word : s_) {
      std::uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Log-uniform in [low, high].
  std::uint64_t log_between(std::uint64_t low, std::uint64_t high) {
    const double lo = std::log(static_cast<double>(low));
    const double hi = std::log(static_cast<double>(high));
    return static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * unit()));
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// Filler that compresses to roughly half: runs of random bytes between runs
// of text drawn word by word from a fixed vocabulary. Every file draws from its
// own seed, so no chunk-sized stretch repeats anywhere.
class ContentMaker {
 public:
  ContentMaker() {
    Rng rng(0x7a656c6b6f72ULL);
    for (auto& word : words_) {
      const auto length = rng.between(2, 11);
      for (std::uint64_t i = 0; i < length; ++i) word.push_back(static_cast<char>('a' + rng.between(0, 25)));
    }
  }

  void append(std::string& out, std::uint64_t size, Rng& rng) const {
    const std::size_t end = out.size() + size;
    out.reserve(end);
    while (out.size() < end) {
      const std::size_t run = std::min<std::size_t>(rng.between(4 * kKiB, 64 * kKiB), end - out.size());
      if (rng.unit() < kRandomShare) {
        append_random(out, run, rng);
      } else {
        append_text(out, run, rng);
      }
    }
  }

 private:
  static constexpr double kRandomShare = 0.30;

  static void append_random(std::string& out, std::size_t size, Rng& rng) {
    const std::size_t start = out.size();
    out.resize(start + size);
    std::size_t i = start;
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t word = rng.next();
      std::memcpy(&out[i], &word, 8);
    }
    for (; i < out.size(); ++i) out[i] = static_cast<char>(rng.next());
  }

  void append_text(std::string& out, std::size_t size, Rng& rng) const {
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
      const std::uint64_t draw = rng.next();
      const std::string& word = words_[draw % words_.size()];
      out.append(word, 0, std::min(word.size(), end - out.size()));
      if (out.size() < end) out.push_back((draw >> 32) % 12 == 0 ? '\n' : ' ');
    }
  }

  std::array<std::string, 1024> words_;
};

struct TreeFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
};

// The files of v1: one of 200 MiB (a tenth of the tree in smaller ones), then
// sizes from 100 KiB up, mostly small, until the tree holds `target` bytes.
std::vector<TreeFile> v1_files(std::uint64_t target) {
  Rng rng(1);
  std::vector<TreeFile> files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; total < target; ++i) {
    std::uint64_t size = 0;
    if (i == 0) {
      size = std::max(std::min(200 * kMiB, target / 10), kKiB);
    } else {
      const double u = rng.unit();
      size = static_cast<std::uint64_t>(100.0 * kKiB * std::pow(2048.0, u * u * u * u * u));
      size = std::min({size, 200 * kMiB, target - total});
      size = std::max(size, 100 * kKiB);
    }
    const char* kind = i == 0 || size >= 32 * kMiB ? "pak" : (i % 3 == 0 ? "bin" : "dat");
    files.push_back({fmt::format("data/group{:02}/asset{:04}.{}", i % 16, i, kind), size, 1000 + i});
    total += size;
  }
  return files;
}

Status write_bytes(const fs::path& path, std::string_view bytes) {
  ZELKOR_TRY(zelkor::common::create_dirs(path.parent_path()));
  return zelkor::common::write_file(path, bytes);
}

Status link_file(const fs::path& from, const fs::path& to) {
  ZELKOR_TRY(zelkor::common::create_dirs(to.parent_path()));
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) return zelkor::common::fail(zelkor::common::Error::os(ec.value()));
  return {};
}

struct TreeFigures {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The path of the i-th file of the small-file build; the first is its launch file.
std::string small_file_path(std::uint64_t i) { return fmt::format("data/d{:04}/f{:06}.dat", i / 100, i); }

int make_trees(const fs::path& out, std::uint64_t target) {
  const ContentMaker maker;
  const fs::path v1 = out / "v1";
  const fs::path v2 = out / "v2";
  std::error_code ec;
  fs::remove_all(v1, ec);
  fs::remove_all(v2, ec);

  Rng edits(2);
  TreeFigures f1, f2;
  std::uint64_t deleted = 0, edited = 0, edit_bytes = 0, added = 0, added_bytes = 0;
  std::string bytes;
  for (const TreeFile& file : v1_files(target)) {
    Rng rng(file.seed);
    bytes.clear();
    maker.append(bytes, file.size, rng);
    if (auto written = write_bytes(v1 / file.path, bytes); !written) {
      std::fprintf(stderr, "%s\n", written.error().chain().c_str());
      return 1;
    }
    ++f1.files;
    f1.bytes += bytes.size();

    const double choice = edits.unit();
    if (choice < 0.03) {
      ++deleted;
      continue;
    }
    if (choice < 0.20) {
      // One to three edits at random places; the new bytes come from a seed of their own.
      ++edited;
      Rng fresh(0xed170000ULL + file.seed);
      const auto count = edits.between(1, 3);
      for (std::uint64_t e = 0; e < count; ++e) {
        const std::uint64_t length =
            edits.log_between(1 * kKiB, std::max<std::uint64_t>(2 * kKiB, std::min(2 * kMiB, bytes.size() / 4)));
        std::string insert;
        maker.append(insert, length, fresh);
        edit_bytes += length;
        switch (edits.between(0, 2)) {
          case 0: {  // overwrite in place
            const std::size_t at = edits.between(0, bytes.size() - std::min<std::size_t>(length, bytes.size()));
            bytes.replace(at, std::min<std::size_t>(length, bytes.size() - at), insert);
            break;
          }
          case 1:  // insert
            bytes.insert(edits.between(0, bytes.size()), insert);
            break;
          default:  // append
            bytes += insert;
        }
      }
      if (auto written = write_bytes(v2 / file.path, bytes); !written) {
        std::fprintf(stderr, "%s\n", written.error().chain().c_str());
        return 1;
      }
    } else if (auto linked = link_file(v1 / file.path, v2 / file.path); !linked) {
      std::fprintf(stderr, "%s\n", linked.error().chain().c_str());
      return 1;
    }
    ++f2.files;
    f2.bytes += bytes.size();
  }

  // New files in v2 only.
  Rng sizes(3);
  for (std::uint64_t i = 0; i < 16; ++i) {
    Rng rng(0xadd00000ULL + i);
    bytes.clear();
    maker.append(bytes, sizes.log_between(256 * kKiB, std::clamp(target * 3 / 256, 512 * kKiB, 24 * kMiB)), rng);
    if (auto written = write_bytes(v2 / fmt::format("data/patch2/new{:02}.dat", i), bytes); !written) {
      std::fprintf(stderr, "%s\n", written.error().chain().c_str());
      return 1;
    }
    ++added;
    added_bytes += bytes.size();
    ++f2.files;
    f2.bytes += bytes.size();
  }

  std::printf("v1 %llu files %llu bytes\n", static_cast<unsigned long long>(f1.files),
              static_cast<unsigned long long>(f1.bytes));
  std::printf("v2 %llu files %llu bytes: %llu deleted, %llu edited (%llu new bytes), %llu new (%llu bytes)\n",
              static_cast<unsigned long long>(f2.files), static_cast<unsigned long long>(f2.bytes),
              static_cast<unsigned long long>(deleted), static_cast<unsigned long long>(edited),
              static_cast<unsigned long long>(edit_bytes), static_cast<unsigned long long>(added),
              static_cast<unsigned long long>(added_bytes));
  return 0;
}

int make_small_files(const fs::path& out, std::uint64_t count) {
  const ContentMaker maker;
  std::error_code ec;
  fs::remove_all(out, ec);
  Rng sizes(4);
  std::uint64_t total = 0;
  std::string bytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    Rng rng(0x5a11f11e00000000ULL + i);
    bytes.clear();
    maker.append(bytes, sizes.between(4 * kKiB, 16 * kKiB), rng);
    if (auto written = write_bytes(out / small_file_path(i), bytes); !written) {
      std::fprintf(stderr, "%s\n", written.error().chain().c_str());
      return 1;
    }
    total += bytes.size();
  }
  std::printf("%llu files %llu bytes\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(total));
  return 0;
}

// ---------------------------------------------------------------- publish

int publish(const fs::path& source, const fs::path& objects, const fs::path& manifest_path, const std::string& version,
            const std::string& launch) {
  zelkor::devserver::PublishOptions options;
  options.version = version;
  options.build_id = "bench-" + version;
  options.chunk_base_url = "http://127.0.0.1/";  // replaced by the server's address at run time
  options.launch_exe = launch;
  options.chunk_size = static_cast<std::uint32_t>(kMiB);
  options.chunking = zelkor::devserver::Chunking::content_defined;
  options.zstd_level = 3;
  auto build = zelkor::devserver::publish_folder(source, options, objects);
  if (!build) {
    std::fprintf(stderr, "%s\n", build.error().chain().c_str());
    return 1;
  }
  if (auto written = zelkor::devserver::write_manifest(*build, manifest_path); !written) {
    std::fprintf(stderr, "%s\n", written.error().chain().c_str());
    return 1;
  }
  std::printf("%s: %zu files, %zu chunks, %zu objects, %llu stored bytes\n", version.c_str(),
              build->manifest.files.size(), build->chunk_count, build->object_count,
              static_cast<unsigned long long>(build->stored_bytes));
  return 0;
}

// ---------------------------------------------------------------- serve

int serve(const fs::path& root) {
  zelkor::devserver::ServerOptions options;
  options.content_root = root;
  options.content_prefixes.clear();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits the mask

  auto started = zelkor::devserver::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  zelkor::devserver::Server& server = **started;
  server.add_handler("GET", "/_stats/reset", [&server](const auto&, const auto&) {
    server.clear_requests();
    return std::optional<zelkor::devserver::Answer>(zelkor::devserver::Answer{200, "reset\n", "text/plain", {}});
  });
  server.add_handler("GET", "/_stats", [&server, root](const auto&, const auto&) {
    // What was served: every GET of a file under the root, by the file's length.
    std::uint64_t requests = 0, bytes = 0;
    for (const auto& request : server.requests()) {
      if (request.method != "GET" || request.path.starts_with("/_stats")) continue;
      const fs::path file = root / zelkor::devserver::percent_decode(request.path.substr(1));
      if (auto size = zelkor::common::existing_file_size(file)) {
        ++requests;
        bytes += *size;
      }
    }
    return std::optional<zelkor::devserver::Answer>(
        zelkor::devserver::Answer{200, fmt::format("requests {}\nbytes {}\n", requests, bytes), "text/plain", {}});
  });
  std::printf("listening on %s\n", server.url().c_str());
  std::fflush(stdout);

  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}

// ---------------------------------------------------------------- update

Result<Manifest> load_manifest(const fs::path& path) {
  const std::string text = ZELKOR_TRY(zelkor::common::read_file_text(path));
  return Manifest::deserialize(text);
}

std::uint64_t peak_resident_kib() {
  auto status = zelkor::common::read_file_text("/proc/self/status");
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + 6, nullptr, 10);
}

std::uint32_t largest_chunk(const Manifest& manifest) {
  std::uint32_t largest = 0;
  for (const auto& file : manifest.files) {
    for (const auto& chunk : file.chunks) largest = std::max(largest, chunk.size);
  }
  return largest;
}

int update(const fs::path& install, const fs::path& manifest_path, const std::string& base_url, bool download_only) {
  const auto start = Clock::now();
  auto loaded = load_manifest(manifest_path);
  if (!loaded) {
    std::fprintf(stderr, "manifest: %s\n", loaded.error().chain().c_str());
    return 1;
  }
  Manifest manifest = std::move(*loaded);
  manifest.chunk_base_url = base_url;
  const fs::path staging = install / ".staging";
  for (const auto& dir : {install, staging}) {
    if (auto made = zelkor::common::create_dirs(dir); !made) {
      std::fprintf(stderr, "%s\n", made.error().chain().c_str());
      return 1;
    }
  }

  // The prior build, as the update job finds it: a copy that does not parse counts as none.
  std::optional<Manifest> prior;
  if (const fs::path copy = install / ".zelkor-manifest.json"; zelkor::common::is_existing_file(copy)) {
    auto text = zelkor::common::read_file_text(copy);
    if (!text) {
      std::fprintf(stderr, "prior manifest: %s\n", text.error().chain().c_str());
      return 1;
    }
    if (auto parsed = Manifest::deserialize(*text)) prior = std::move(*parsed);
  }

  const auto plan_start = Clock::now();
  auto plan = zelkor::patch::plan_patch(install, staging, manifest, prior, [](std::string_view) {});
  if (!plan) {
    std::fprintf(stderr, "plan: %s\n", plan.error().chain().c_str());
    return 1;
  }
  const double plan_s = seconds_since(plan_start);
  std::printf("plan_s %.4f\n", plan_s);
  std::printf("download_bytes %llu\n", static_cast<unsigned long long>(plan->download_bytes));
  std::printf("local_bytes %llu\n", static_cast<unsigned long long>(plan->local_bytes));
  std::printf("largest_chunk %u\n", largest_chunk(manifest));
  std::fflush(stdout);

  namespace patch = zelkor::patch;
  // As the update job does: the apply builds files beside the download as
  // their chunks arrive and moves them into place once it has ended.
  std::optional<patch::ApplyBesideDownload> apply;
  if (!download_only) apply.emplace(install, staging, manifest, *plan, patch::Prune::yes, [](std::string_view) {});
  {
    const auto download_start = Clock::now();
    zelkor::common::Runtime runtime;
    patch::DownloadProgress progress = patch::DownloadProgress::create();
    const auto bytes_done = progress.bytes_done;
    patch::DownloadOptions options;
    options.concurrency = 12;
    options.control = patch::DownloadControl::create();
    if (apply) options.arrivals = apply->arrivals();
    auto downloaded = zelkor::common::block_on(
        runtime, patch::download_chunks(std::move(options), manifest, *plan, staging, std::move(progress)));
    if (!downloaded) {
      std::fprintf(stderr, "download: %s\n", downloaded.error().chain().c_str());
      return 1;
    }
    std::printf("download_s %.4f\n", seconds_since(download_start));
    std::printf("bytes_done %llu\n", static_cast<unsigned long long>(bytes_done->load()));
  }
  if (download_only) {
    std::printf("vm_hwm_kib %llu\n", static_cast<unsigned long long>(peak_resident_kib()));
    return 0;
  }

  // From the download's end: what the apply still had to do.
  const auto apply_start = Clock::now();
  const zelkor::common::Status applied = apply->finish(true);
  if (!applied) {
    std::fprintf(stderr, "apply: %s\n", applied.error().chain().c_str());
    return 1;
  }
  std::printf("apply_s %.4f\n", seconds_since(apply_start));
  std::printf("total_s %.4f\n", seconds_since(start));
  std::printf("vm_hwm_kib %llu\n", static_cast<unsigned long long>(peak_resident_kib()));
  return 0;
}

// ---------------------------------------------------------------- apply bound

int apply_bound(const fs::path& install, const fs::path& manifest_path) {
  auto manifest = load_manifest(manifest_path);
  if (!manifest) {
    std::fprintf(stderr, "manifest: %s\n", manifest.error().chain().c_str());
    return 1;
  }
  const fs::path staging = install / ".staging";
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  std::string frame, plain;
  std::unordered_set<std::string> seen;
  std::uint64_t chunks = 0, chunk_bytes = 0;
  const auto start = Clock::now();
  for (const auto& file : manifest->files) {
    for (const auto& chunk : file.chunks) {
      if (!seen.insert(chunk.id).second) continue;
      auto path = zelkor::patch::chunk_store_path(staging, chunk.id);
      auto read = path ? zelkor::common::read_file_bytes(*path) : Result<std::string>(std::unexpected(path.error()));
      if (!read) {
        std::fprintf(stderr, "chunk %s: %s\n", chunk.id.c_str(), read.error().chain().c_str());
        return 1;
      }
      frame = std::move(*read);
      plain.resize(chunk.size);
      const std::size_t got = ZSTD_decompressDCtx(ctx, plain.data(), plain.size(), frame.data(), frame.size());
      if (ZSTD_isError(got) || got != chunk.size || zelkor::patch::hash_bytes(plain) != chunk.id) {
        std::fprintf(stderr, "chunk %s does not decode to its bytes\n", chunk.id.c_str());
        return 1;
      }
      ++chunks;
      chunk_bytes += got;
    }
  }
  const double chunks_s = seconds_since(start);
  ZSTD_freeDCtx(ctx);

  const auto files_start = Clock::now();
  for (const auto& file : manifest->files) {
    auto hash = zelkor::patch::hash_file(install / file.path);
    if (!hash || *hash != file.hash) {
      std::fprintf(stderr, "file %s does not hash to the manifest's hash\n", file.path.c_str());
      return 1;
    }
  }
  const double files_s = seconds_since(files_start);

  // Beside the bound, the floor of writing the installed bytes once: every
  // file copied through a 1 MiB buffer into a scratch folder (page cache only).
  fs::path scratch = install;
  scratch += ".write-floor";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::vector<char> buffer(kMiB);
  const auto write_start = Clock::now();
  for (const auto& file : manifest->files) {
    const fs::path to = scratch / file.path;
    fs::create_directories(to.parent_path(), ec);
    FILE* in = std::fopen((install / file.path).c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    bool ok = in != nullptr && out != nullptr;
    if (ok) {
      std::setvbuf(in, nullptr, _IONBF, 0);
      std::setvbuf(out, nullptr, _IONBF, 0);
    }
    for (std::size_t got = 0; ok && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
      ok = std::fwrite(buffer.data(), 1, got, out) == got;
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "cannot copy %s into %s\n", file.path.c_str(), scratch.c_str());
      return 1;
    }
  }
  const double write_s = seconds_since(write_start);
  fs::remove_all(scratch, ec);

  std::printf("chunks %llu\nchunk_bytes %llu\n", static_cast<unsigned long long>(chunks),
              static_cast<unsigned long long>(chunk_bytes));
  std::printf("decode_hash_chunks_s %.4f\nhash_files_s %.4f\nbound_s %.4f\nwrite_files_s %.4f\n", chunks_s, files_s,
              chunks_s + files_s, write_s);
  return 0;
}

// ---------------------------------------------------------------- summary

int summary(const fs::path& manifest_path, const std::optional<fs::path>& base_path,
            const std::optional<fs::path>& curl_config, const std::string& base_url) {
  auto manifest = load_manifest(manifest_path);
  if (!manifest) {
    std::fprintf(stderr, "manifest: %s\n", manifest.error().chain().c_str());
    return 1;
  }
  std::unordered_map<std::string, const zelkor::patch::ManifestChunk*> objects;
  for (const auto& file : manifest->files) {
    for (const auto& chunk : file.chunks) objects.emplace(chunk.id, &chunk);
  }
  std::uint64_t stored = 0, plain = 0;
  for (const auto& [id, chunk] : objects) {
    stored += chunk->stored;
    plain += chunk->size;
  }
  std::printf("files %zu\ninstall_bytes %llu\nobjects %zu\nobject_stored_bytes %llu\nobject_bytes %llu\n",
              manifest->files.size(), static_cast<unsigned long long>(manifest->install_bytes), objects.size(),
              static_cast<unsigned long long>(stored), static_cast<unsigned long long>(plain));
  std::printf("largest_chunk %u\n", largest_chunk(*manifest));

  if (base_path) {
    auto base = load_manifest(*base_path);
    if (!base) {
      std::fprintf(stderr, "base manifest: %s\n", base.error().chain().c_str());
      return 1;
    }
    std::unordered_set<std::string> known;
    for (const auto& file : base->files) {
      for (const auto& chunk : file.chunks) known.insert(chunk.id);
    }
    std::uint64_t lacking = 0, lacking_stored = 0, lacking_plain = 0;
    for (const auto& [id, chunk] : objects) {
      if (known.contains(id)) continue;
      ++lacking;
      lacking_stored += chunk->stored;
      lacking_plain += chunk->size;
    }
    std::printf("lacking_objects %llu\nlacking_stored_bytes %llu\nlacking_bytes %llu\n",
                static_cast<unsigned long long>(lacking), static_cast<unsigned long long>(lacking_stored),
                static_cast<unsigned long long>(lacking_plain));
  }

  if (curl_config) {
    Manifest addressed = *manifest;
    addressed.chunk_base_url = base_url;
    std::string config;
    for (const auto& [id, chunk] : objects) {
      auto url = zelkor::patch::chunk_url(addressed, id);
      if (!url) {
        std::fprintf(stderr, "%s\n", url.error().chain().c_str());
        return 1;
      }
      config += fmt::format("url = \"{}\"\noutput = \"/dev/null\"\n", *url);
    }
    if (auto written = zelkor::common::write_file(*curl_config, config); !written) {
      std::fprintf(stderr, "%s\n", written.error().chain().c_str());
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- main

int usage() {
  std::fprintf(stderr,
               "usage: engine_bench make-trees --out DIR [--mib N]\n"
               "       engine_bench make-small-files --out DIR [--files N]\n"
               "       engine_bench publish --source DIR --objects DIR --manifest FILE --version V [--launch PATH]\n"
               "       engine_bench serve --root DIR\n"
               "       engine_bench update --install DIR --manifest FILE --base-url URL [--stop-after download]\n"
               "       engine_bench apply-bound --install DIR --manifest FILE\n"
               "       engine_bench summary --manifest FILE [--base FILE] [--curl-config FILE --base-url URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc || std::strncmp(argv[i], "--", 2) != 0) return usage();
    args[argv[i] + 2] = argv[i + 1];
  }
  auto arg = [&args](const char* name) -> std::optional<std::string> {
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    return it->second;
  };
  auto need = [&](std::initializer_list<const char*> names) {
    return std::all_of(names.begin(), names.end(), [&](const char* name) { return arg(name).has_value(); });
  };

  // A positive count, or the default when the option is absent; 0 when it is not a number.
  auto count = [&](const char* name, std::uint64_t fallback) -> std::uint64_t {
    const auto text = arg(name);
    if (!text) return fallback;
    char* end = nullptr;
    const auto value = std::strtoull(text->c_str(), &end, 10);
    return end != text->c_str() && *end == '\0' ? value : 0;
  };

  if (command == "make-trees" && need({"out"})) {
    const std::uint64_t mib = count("mib", 2048);
    if (mib == 0) return usage();
    return make_trees(*arg("out"), mib * kMiB);
  }
  if (command == "make-small-files" && need({"out"})) {
    const std::uint64_t files = count("files", 100'000);
    if (files == 0) return usage();
    return make_small_files(*arg("out"), files);
  }
  if (command == "publish" && need({"source", "objects", "manifest", "version"})) {
    return publish(*arg("source"), *arg("objects"), *arg("manifest"), *arg("version"),
                   arg("launch").value_or("data/group00/asset0000.pak"));
  }
  if (command == "serve" && need({"root"})) return serve(*arg("root"));
  if (command == "update" && need({"install", "manifest", "base-url"})) {
    const std::optional<std::string> stop_after = arg("stop-after");
    if (stop_after && *stop_after != "download") return usage();
    return update(*arg("install"), *arg("manifest"), *arg("base-url"), stop_after.has_value());
  }
  if (command == "apply-bound" && need({"install", "manifest"})) return apply_bound(*arg("install"), *arg("manifest"));
  if (command == "summary" && need({"manifest"})) {
    std::optional<fs::path> base, config;
    if (auto b = arg("base")) base = *b;
    if (auto c = arg("curl-config")) config = *c;
    if (config && !arg("base-url")) return usage();
    return summary(*arg("manifest"), base, config, arg("base-url").value_or(""));
  }
  return usage();
}
