/*
 * Tests the update and repair jobs from start to end against a local dev server that publishes
 * builds and can stall, trickle or replace answers. It also tests the helpers the jobs use:
 * megabyte formatting, list notation, CDN URL rewriting and manifest fetching. JobTest saves
 * settings that point at the server. It reads the recorded patch-progress events back as
 * PatchProgress values and separates the job's phase events from the reporter's periodic
 * "Downloading…"/"Paused" ticks. Only one job may hold the active-download slot at a time.
 * pause_patch, resume_patch and cancel_patch act on that slot, and every test must leave it empty.
 */
#include "zelkor/commands/update_job.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "update_job_internal.h"
#include "zelkor/commands/account.h"
#include "zelkor/commands/patch_control.h"
#include "zelkor/commands/progress.h"
#include "zelkor/commands/settings.h"
#include "zelkor/common/files.h"
#include "zelkor/common/http.h"
#include "zelkor/common/runtime.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/fixtures.h"
#include "zelkor/devserver/server.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/test_support/job_run.h"
#include "zelkor/test_support/test.h"

namespace zelkor::commands {
namespace {

using namespace std::chrono_literals;
using devserver::SourceFile;
using test_support::RecordedEvent;
using test_support::TestApp;

// Bytes are divided by 1048576 and printed with one decimal, with ties going to the even digit.
// For example, 262144 is exactly 0.25 and gives "0.2", and 1835008 is 1.75 and gives "1.8".
TEST(FormatMegabytes, OneDecimalWithTiesToEven) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.0"},
      {52428, "0.0"},   // just under 0.05
      {52429, "0.1"},   // just over 0.05
      {262144, "0.2"},  // 0.25: a tie, to even
      {786432, "0.8"},  // 0.75: a tie, to even
      {1048576, "1.0"},
      {1310720, "1.2"},  // 1.25
      {1835008, "1.8"},  // 1.75
      {1572864, "1.5"},
      {10 * 1048576 - 1, "10.0"},
      {UINT64_MAX, "17592186044416.0"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_megabytes(bytes), text) << bytes;
}

TEST(ListNotation, QuotesAndEscapesEachPath) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "[]"},
      {{"a"}, R"(["a"])"},
      {{"a", "dir/b.pak", ""}, R"(["a", "dir/b.pak", ""])"},
      {{"say \"hi\"", "back\\slash"}, R"(["say \"hi\"", "back\\slash"])"},
      {{"t\tr\rn\n"}, R"(["t\tr\rn\n"])"},
      {{std::string("nul\0x", 5), "\x01\x1f\x7f"}, R"(["nul\u{0}x", "\u{1}\u{1f}\u{7f}"])"},
      {{"\xC2\x85 \xC2\xA0 \xC2\xAD"}, R"(["\u{85} \u{a0} \u{ad}"])"},  // NEL, no-break space, soft hyphen
      {{"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF"}, R"(["\u{200b}\u{2028}\u{feff}"])"},  // zero width, line separator, BOM
      {{"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAE it's"}, "[\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAE it's\"]"},
  };
  for (const auto& [paths, text] : cases) EXPECT_EQ(list_notation(paths), text);
}

TEST(RewriteCdnUrl, MovesTheDefaultContentHostOntoTheApiBase) {
  struct Case {
    std::string base;
    std::string url;
    std::string rewritten;
  };
  const std::vector<Case> cases = {
      {"http://api.test", "", ""},
      {"http://api.test", "https://mirror.test/live/m.json", "https://mirror.test/live/m.json"},
      {"http://api.test///", "https://cdn.zelkor.gg/live/m.json", "http://api.test/cdn/live/m.json"},
      {"http://api.test", "http://cdn.zelkor.gg/live/m.json.gz?v=2", "http://api.test/cdn/live/m.json.gz?v=2"},
      {"http://api.test/", "https://cdn.zelkor.gg", "http://api.test/cdn"},
      {"http://api.test", "https://cdn.zelkor.gg:8443/m", "http://api.test/cdn:8443/m"},
      {"http://api.test", "https://mirror.test/m?from=https://cdn.zelkor.gg/x&host=cdn.zelkor.gg",
       "https://mirror.test/m?from=http://api.test/cdn/x&host=cdn.zelkor.gg"},
      {"http://api.test", "https://cdn.zelkor.gg.example/m", "http://api.test/cdn.example/m"},
      {"http://api.test", "HTTPS://cdn.zelkor.gg/m", "HTTPS://cdn.zelkor.gg/m"},
      {"http://api.test", "https://CDN.ZELKOR.GG/m", "https://CDN.ZELKOR.GG/m"},
      {"", "https://cdn.zelkor.gg/m", "/cdn/m"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_cdn_url(c.base, c.url), c.rewritten) << c.base << " " << c.url;
}

// The output is the same for the same seed. Each char is the low byte of one 64-bit draw.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

// Every recorded event must be a patch-progress event. Its payload members are copied in
// PatchProgress order: phase, message, bytesDone, bytesTotal, fraction.
std::vector<PatchProgress> progress_of(const std::vector<RecordedEvent>& events) {
  std::vector<PatchProgress> out;
  for (const RecordedEvent& event : events) {
    EXPECT_EQ(event.name, "patch-progress");
    const nlohmann::json& p = event.payload;
    out.push_back({p.at("phase"), p.at("message"), p.at("bytesDone"), p.at("bytesTotal"), p.at("fraction")});
  }
  return out;
}

using test_support::eventually;

// The reporter's ticks are told apart from the job's own download event, which says "Downloading N
// MB…", by their exact messages.
bool is_reporter_event(const PatchProgress& p) {
  return p.phase == "download" && (p.message == "Downloading…" || p.message == "Paused");
}

class JobTest : public test_support::JobRunTest {
 protected:
  JobTest() : JobRunTest("-update-job-test") {}

  // The slot is emptied before the base SetUp so a job left over from another test cannot cause a
  // refusal here.
  void SetUp() override {
    set_active_download(nullptr);
    JobRunTest::SetUp();
    if (HasFatalFailure()) return;
    // Trailing slashes in the stored API base are trimmed before every path.
    ASSERT_TRUE(save_settings(*app_, {server_->url("//"), install_dir().string(), "beta"}));
  }

  // Every job, whether it fails, is cancelled or succeeds, must give the slot back.
  void TearDown() override { EXPECT_EQ(active_download(), nullptr) << "the slot outlived its job"; }

  devserver::PublishedBuild publish(const std::vector<SourceFile>& files, std::string version,
                                    std::uint32_t chunk_size = 256 * 1024) {
    return JobRunTest::publish(files, std::move(version), chunk_size);
  }

  // Runs the job on the "live" channel unless told otherwise, as an update or, with repair set, as
  // a repair.
  common::Result<std::string> run(bool repair = false, std::string channel = "live") {
    return repair ? JobRunTest::repair(std::move(channel)) : update(std::move(channel));
  }

  // Lists the job's phase events in order and leaves out the reporter's ticks.
  std::vector<PatchProgress> job_events() const {
    std::vector<PatchProgress> out;
    for (const PatchProgress& p : progress_of(app_->events()))
      if (!is_reporter_event(p)) out.push_back(p);
    return out;
  }
  // Lists only the reporter's ticks, in order.
  std::vector<PatchProgress> reporter_events() const {
    std::vector<PatchProgress> out;
    for (const PatchProgress& p : progress_of(app_->events()))
      if (is_reporter_event(p)) out.push_back(p);
    return out;
  }

  // No tick of the reporter reaches the page after the download has ended.
  void expect_no_tick_after_the_download() const {
    bool ended = false;
    for (const PatchProgress& p : progress_of(app_->events())) {
      ended = ended || p.phase == "apply";
      if (ended) {
        EXPECT_FALSE(is_reporter_event(p)) << p.phase << " " << p.message;
      }
    }
  }

  // Waits (generously) until an event satisfies the predicate; false when none comes.
  template <class Predicate>
  bool wait_for_event(Predicate predicate, std::size_t from = 0) const {
    for (int i = 0; i < 800; ++i) {
      const auto events = progress_of(app_->events());
      for (std::size_t k = from; k < events.size(); ++k)
        if (predicate(events[k])) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

// What an update from `before` (none: an empty folder) to `after` downloads and reuses.
std::pair<std::uint64_t, std::uint64_t> expected_amounts(const patch::Manifest* before, const patch::Manifest& after) {
  std::set<std::string> old_ids;
  std::map<std::string, std::string> old_hashes;
  if (before) {
    for (const auto& file : before->files) {
      old_hashes[file.path] = file.hash;
      for (const auto& chunk : file.chunks) old_ids.insert(chunk.id);
    }
  }
  std::uint64_t download = 0, reused = 0;
  for (const auto& file : after.files) {
    if (auto it = old_hashes.find(file.path); it != old_hashes.end() && it->second == file.hash) continue;
    for (const auto& chunk : file.chunks) {
      if (old_ids.contains(chunk.id)) {
        reused += chunk.size;
      } else {
        download += chunk.stored;
      }
    }
  }
  return {download, reused};
}

// The job's fixed phase sequence and fractions. The download event already gives the total bytes,
// with zero done.
std::vector<PatchProgress> update_events(std::uint64_t download, const std::string& version) {
  return {
      {"fetch", "Fetching channel info…", 0, 0, 0.02},
      {"manifest", "Downloading manifest…", 0, 0, 0.05},
      {"plan", "Planning patch…", 0, 0, 0.1},
      {"download", "Downloading " + format_megabytes(download) + " MB…", 0, download, 0.15},
      {"apply", "Applying files…", download, download, 0.9},
      {"done", "Up to date: " + version, download, download, 1.0},
  };
}

// Each tick carries the total. Its fraction maps the bytes done onto 0.15 to 0.85, so half done
// gives 0.5. With nothing to download it stays at 0.5.
void expect_reporter_events(const std::vector<PatchProgress>& events, std::uint64_t total) {
  EXPECT_FALSE(events.empty());  // its first tick comes at once
  for (const PatchProgress& p : events) {
    EXPECT_EQ(p.bytes_total, total);
    const double fraction =
        total == 0 ? 0.5 : static_cast<double>(p.bytes_done) / static_cast<double>(total) * 0.7 + 0.15;
    EXPECT_EQ(p.fraction, fraction);
  }
}

TEST_F(JobTest, InstallsIntoAnEmptyFolderThenDownloadsOnlyTheChangedChunks) {
  std::vector<SourceFile> v1 = {
      {"game.exe", "#!/bin/sh\necho v1\n"},
      {"data/big.pak", random_bytes(2 * 1024 * 1024, 1)},
      {"readme.txt", "first build"},
  };
  const auto build1 = publish(v1, "1.0.0");
  // A first install reuses nothing, and its download is at least the 2 MiB random file, since
  // random data hardly compresses.
  const auto [download1, reused1] = expected_amounts(nullptr, build1.manifest);
  ASSERT_GT(download1, 2u * 1024 * 1024);

  auto installed = run();
  ASSERT_OK(installed);
  EXPECT_EQ(*installed, "Installed 1.0.0 (downloaded " + format_megabytes(download1) + " MB, reused 0.0 MB)");
  EXPECT_EQ(job_events(), update_events(download1, "1.0.0"));
  expect_reporter_events(reporter_events(), download1);
  expect_no_tick_after_the_download();
  const auto all = progress_of(app_->events());
  ASSERT_FALSE(all.empty());
  // The fourth event, index 3, is the job's own download event, and it comes before the first
  // tick.
  EXPECT_EQ(all[3].message, "Downloading " + format_megabytes(download1) + " MB…");  // before any tick
  expect_installed(v1);
  // Each stored object of the build is requested exactly once.
  EXPECT_EQ(chunk_requests().size(), build1.object_count);

  // One chunk of the big file and the whole readme change.
  std::vector<SourceFile> v2 = v1;
  // Flips a byte in the fourth 256 KiB chunk of the 2 MiB file. The other 7 of its 8 chunks keep
  // their ids: 7 × 262144 = 1835008 bytes, or 1.75 MB, which prints as "1.8".
  v2[1].bytes[3 * 256 * 1024 + 17] ^= 0x5A;
  v2[2].bytes = "second build, longer";
  const auto build2 = publish(v2, "1.1.0");
  const auto [download2, reused2] = expected_amounts(&build1.manifest, build2.manifest);
  EXPECT_EQ(reused2, 7u * 256 * 1024);
  server_->clear_requests();
  // A new app starts a new event record, so the checks below see only the second run.
  app_ = std::make_shared<TestApp>(runtime_, store_, root_ / "appdata");

  auto updated = run();
  ASSERT_OK(updated);
  EXPECT_EQ(*updated, "Installed 1.1.0 (downloaded " + format_megabytes(download2) + " MB, reused 1.8 MB)");
  EXPECT_EQ(job_events(), update_events(download2, "1.1.0"));
  expect_reporter_events(reporter_events(), download2);
  expect_no_tick_after_the_download();
  expect_installed(v2);

  std::set<std::string> old_chunks, expected_chunks;
  for (const auto& file : build1.manifest.files)
    for (const auto& chunk : file.chunks) old_chunks.insert(object_path(chunk.id));
  for (const auto& file : build2.manifest.files)
    for (const auto& chunk : file.chunks)
      if (!old_chunks.contains(object_path(chunk.id))) expected_chunks.insert(object_path(chunk.id));
  const auto requested = chunk_requests();
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()), expected_chunks);
  EXPECT_EQ(requested.size(), 2u);  // the changed chunk and the new readme

  // The channel and the manifest went out on the trimmed base, without credentials.
  const auto requests = server_->requests();
  // Request 0 is the channel and request 1 the manifest. Their paths start with a single slash
  // because the stored base's trailing slashes were trimmed.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/launcher/channels/live");
  EXPECT_EQ(requests[1].target, "/live/manifest.json");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].header("User-Agent"), "zelkor-launcher/0.1");
    EXPECT_EQ(requests[i].header("Authorization"), std::nullopt);
  }
}

TEST_F(JobTest, FetchesGzipManifestsOnTheDefaultContentHostThroughTheApi) {
  const std::vector<SourceFile> files = {{"game.exe", "game"}};
  const auto build = publish(files, "2.0.0");
  // Writes the gzip form beside the plain manifest, and the channel points at it under the default
  // content host.
  ASSERT_TRUE(devserver::write_manifest(build, content() / "live/manifest.json.gz", true));
  api_->set_channel("live", "2.0.0", "https://cdn.zelkor.gg/live/manifest.json.gz");

  auto result = run();
  ASSERT_OK(result);
  EXPECT_EQ(*result, "Installed 2.0.0 (downloaded 0.0 MB, reused 0.0 MB)");
  // The manifest address was rewritten onto the API base under /cdn.
  EXPECT_EQ(server_->requests().at(1).target, "/cdn/live/manifest.json.gz");
  expect_installed(files);
}

TEST_F(JobTest, ReadsManifestsPlainOrGzipByNameOrByMagicBytes) {
  const auto build = publish({{"game.exe", "game"}}, "3.0.0");
  const std::string plain = build.manifest_text;
  const std::string gzip = *devserver::gzip_bytes(plain);
  // A channel text holding byte 0xFF, which is not valid UTF-8, used for both plain and gzip
  // bodies.
  const std::string not_utf8 = "{\"formatVersion\":1,\"channel\":\"\xFF\"}";
  struct Case {
    std::string path;  // served at /m/{path}
    std::string body;
    std::string request;  // the address asked for, under /m/
    std::string error;    // empty: the manifest is read
  };
  // Gzip is chosen by a lower-case ".gz" ending the path, or otherwise by the body's magic bytes.
  // A plain body with a lower-case .gz name fails as bad gzip, while with an upper-case .GZ it is
  // read as plain. A cut stream and invalid UTF-8 give their own texts, and a missing file gives
  // the 404 text.
  const std::vector<Case> cases = {
      {"plain.json", plain, "plain.json", ""},
      {"a.json.gz", gzip, "a.json.gz", ""},
      {"a.bin", gzip, "a.bin", ""},              // by its magic bytes
      {"a.GZ", gzip, "a.GZ", ""},                // upper case: by its bytes only
      {"p.GZ", plain, "p.GZ", ""},               // not taken as gzip by its name
      {"q.json.gz", gzip, "q.json.gz?v=1", ""},  // query after .gz: by its bytes
      {"p.json.gz", plain, "p.json.gz", "invalid gzip data: incorrect header check"},
      {"cut.json.gz", gzip.substr(0, gzip.size() / 2), "cut.json.gz", "invalid gzip data: unexpected end of file"},
      {"bad.json.gz", *devserver::gzip_bytes(not_utf8), "bad.json.gz", "stream did not contain valid UTF-8"},
      {"bad.json", not_utf8, "bad.json", "stream did not contain valid UTF-8"},
      {"missing.json", "", "nothing-here.json", "Failed to fetch manifest (404 Not Found)"},
  };
  ASSERT_OK(common::create_dirs(content() / "m"));
  for (const Case& c : cases) {
    if (c.path != "missing.json") {
      ASSERT_OK(common::write_file(content() / "m" / c.path, c.body));
    }
  }
  // A status with no reason phrase appears as "<unknown status code>" in the error.
  server_->set_answer("GET", "/m/odd.json", devserver::Answer{599, "odd", "text/plain", {}});
  // Valid JSON that is not an object fails with a decoding error that names the Manifest type.
  ASSERT_OK(common::write_file(content() / "m/list.json", "42"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto manifest = fetch_manifest(server_->url("/m/" + c.request));
    if (c.error.empty()) {
      ASSERT_OK(manifest);
      EXPECT_EQ(*manifest, build.manifest);
    } else {
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error().message(), c.error);
    }
  }
  auto odd = fetch_manifest(server_->url("/m/odd.json"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "Failed to fetch manifest (599 <unknown status code>)");
  auto list = fetch_manifest(server_->url("/m/list.json"));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("struct Manifest"), std::string::npos) << list.error().message();
}

// A gzip stream of `zeros` zero bytes, made without holding them.
std::string gzip_of_zeros(std::size_t zeros) {
  // windowBits 16 + MAX_WBITS makes a gzip wrapper, and level 1 keeps the work down. The same 1
  // MiB block of zeros is fed again and again, so the input is never held in memory whole.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string block(1 << 20, '\0');
  std::string out;
  char buffer[64 * 1024];
  // The loop goes on while input remains to feed or the stream still holds unconsumed input.
  for (std::size_t left = zeros; left > 0 || stream.avail_in > 0;) {
    if (stream.avail_in == 0) {
      const std::size_t n = std::min(left, block.size());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
      stream.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    // Z_FINISH is passed only with the last block. After that the output is drained until a call
    // leaves room in the buffer, meaning the stream has ended.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&stream);
  return out;
}

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Answers beyond their bounds end the command with a text that names the
// bound: a gzip manifest that inflates past 512 MiB (inflating stops there),
// a channel answer past 16 MiB.
TEST_F(JobTest, AnswersBeyondTheirBoundsEndTheJobWithTheBound) {
  // 512 MiB + 64 MiB = 576 MiB inflated, which is 64 MiB over the manifest bound.
  const std::string bomb = gzip_of_zeros((512u << 20) + (64u << 20));
  server_->set_answer("GET", "/m/bomb.json", devserver::Answer{200, bomb, "application/octet-stream", {}});
  const long before = peak_rss_mib();
  auto manifest = fetch_manifest(server_->url("/m/bomb.json"));
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "The manifest is larger than the 512 MiB limit");
  // Prints the peak memory before and after, so the output shows whether inflating stopped near
  // the bound.
  std::printf("gzip bomb: %zu bytes that inflate to 576 MiB; peak memory %ld MiB before, %ld MiB after\n", bomb.size(),
              before, peak_rss_mib());

  // Only a real gzip header counts: the magic bytes alone leave a body plain.
  server_->set_answer("GET", "/m/magic.json", devserver::Answer{200, "\x1F\x8Bnot gzip", "text/plain", {}});
  auto magic = fetch_manifest(server_->url("/m/magic.json"));
  ASSERT_FALSE(magic);
  EXPECT_EQ(magic.error().message().find("invalid gzip data"), std::string::npos) << magic.error().message();

  // A 17 MiB manifestUrl pushes the channel answer over its 16 MiB bound.
  server_->set_answer("GET", "/api/launcher/channels/live",
                      devserver::json_answer(200, "{\"manifestUrl\":\"" + std::string(17u << 20, 'x') + "\"}"));
  auto channel = run();
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "The server's answer is larger than the 16 MiB limit");
}

// The bound leaves room for real builds: a manifest of 1,000,000 chunks
// (about 111 MB compact) is read whole through the same request and reader
// the job uses.
TEST_F(JobTest, AManifestOfAMillionChunksIsWithinTheBound) {
  patch::Manifest manifest;
  manifest.format_version = 1;
  manifest.channel = "live";
  manifest.version = "9.9.9";
  manifest.build_id = "build-million";
  manifest.chunk_base_url = server_->url("/cdn/objects");
  manifest.launch.exe = "Game/Binaries/game.exe";
  // 1000 files of 1000 chunks each. Each chunk is 1 MiB in size, and its stored size is 400000
  // plus its index.
  constexpr std::size_t kFiles = 1000, kChunksPerFile = 1000;
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  // Builds a fixed sequence of "b3:" plus 64 hex digits, each digit the top four bits of the next
  // value of a 64-bit linear congruential step. Every id and file hash differs, and reruns give
  // the same text.
  const auto hash_text = [&] {
    std::string text = "b3:";
    for (int i = 0; i < 64; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      text.push_back(kHex[(seed >> 60) & 0xF]);
    }
    return text;
  };
  manifest.files.reserve(kFiles);
  for (std::size_t f = 0; f < kFiles; ++f) {
    patch::ManifestFile file;
    file.path = fmt::format("Game/Content/Paks/pak{:04}.pak", f);
    file.hash = hash_text();
    file.chunks.reserve(kChunksPerFile);
    for (std::size_t c = 0; c < kChunksPerFile; ++c) {
      file.chunks.push_back({hash_text(), 1048576, 400000 + static_cast<std::uint32_t>(c)});
      file.size += 1048576;
    }
    manifest.install_bytes += file.size;
    manifest.files.push_back(std::move(file));
  }
  const std::string text = manifest.serialize();
  std::printf("manifest of %zu chunks: %zu bytes compact\n", kFiles * kChunksPerFile, text.size());
  // The compact text must exceed 100 MB, so the test really covers a large manifest within the 512
  // MiB bound.
  ASSERT_GT(text.size(), 100'000'000u);
  ASSERT_OK(common::create_dirs(content() / "m"));
  ASSERT_OK(common::write_file(content() / "m/million.json", text));
  auto read = fetch_manifest(server_->url("/m/million.json"));
  ASSERT_OK(read);
  EXPECT_TRUE(*read == manifest);
}

TEST_F(JobTest, ChannelFailuresEndTheJobWithTheirTexts) {
  const std::string channel_path = "/api/launcher/channels/live";
  struct Case {
    devserver::Answer answer;
    std::string error;
  };
  // A 404 or a 503 on the channel both give the "No published build" text with the body in
  // parentheses, empty for the 503. A 200 whose manifestUrl is missing, not a string or inside an
  // array gives "missing manifestUrl". A body that is not JSON gives the decoding text.
  const std::vector<Case> cases = {
      {devserver::json_answer(404, R"({"error":"nope"})"),
       R"(No published build for channel 'live'. Publish with zelkor-publish first. ({"error":"nope"}))"},
      {devserver::Answer{503, "", "text/plain", {}},
       "No published build for channel 'live'. Publish with zelkor-publish first. ()"},
      {devserver::json_answer(200, "{}"), "missing manifestUrl"},
      {devserver::json_answer(200, R"({"manifestUrl":5})"), "missing manifestUrl"},
      {devserver::json_answer(200, R"(["manifestUrl"])"), "missing manifestUrl"},
      {devserver::json_answer(200, "not json"), "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    app_ = std::make_shared<TestApp>(runtime_, store_, root_ / "appdata");
    server_->set_answer("GET", channel_path, c.answer);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // The failure itself sends nothing.
    const std::vector<PatchProgress> only_fetch = {{"fetch", "Fetching channel info…", 0, 0, 0.02}};
    // Only the first fetch event is sent. The failure sends no event of its own, and the slot is
    // empty again.
    EXPECT_EQ(progress_of(app_->events()), only_fetch);
    EXPECT_EQ(active_download(), nullptr);
  }

  // An empty manifest address is asked for as it is.
  app_ = std::make_shared<TestApp>(runtime_, store_, root_ / "appdata");
  // An empty manifestUrl is still requested. The job fails after emitting its fetch and manifest
  // events.
  server_->set_answer("GET", channel_path, devserver::json_answer(200, R"({"manifestUrl":""})"));
  auto empty = run();
  ASSERT_FALSE(empty);
  EXPECT_EQ(job_events().size(), 2u);  // fetch, manifest
}

TEST_F(JobTest, SendsTheChannelNameAsOnePercentEncodedSegment) {
  // Unreserved characters stay as they are. '/', space, '?', '#', '%' and each UTF-8 byte become
  // %XX with upper-case hex, so the name stays one path segment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"beta/x y", "beta%2Fx%20y"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"caf\xC3\xA9?#%", "caf%C3%A9%3F%23%25"},
  };
  for (const auto& [channel, segment] : cases) {
    server_->clear_requests();
    auto result = run(false, channel);
    ASSERT_FALSE(result);
    // The dev server knows none of these channels, so each run stops after its single channel
    // request.
    EXPECT_EQ(result.error().message(), "No published build for channel '" + channel +
                                            "'. Publish with zelkor-publish first. ({\"error\":\"Unknown channel\"})");
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].target, "/api/launcher/channels/" + segment);
  }
  // The server reads the segment back as the name.
  api_->set_channel("beta/x y", "1.0.0", server_->url("/live/manifest.json"));
  publish({{"game.exe", "game"}}, "1.0.0");
  auto result = run(false, "beta/x y");
  EXPECT_OK(result);
}

// Every chunk request of the build stalls before its head until released.
void stall_chunks(devserver::Server& server, const devserver::PublishedBuild& build) {
  devserver::Fault stall;
  stall.stall_before_head = true;
  for (const auto& file : build.manifest.files)
    for (const auto& chunk : file.chunks) server.set_fault("/cdn/objects/" + devserver::object_key(chunk.id), stall);
}

// Each path is looked up in the build's chunks. The goto leaves both inner loops at the first
// match, so a path counts once. A path not in the build adds nothing.
std::uint64_t stored_bytes_of(const devserver::PublishedBuild& build, const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    for (const auto& file : build.manifest.files)
      for (const auto& chunk : file.chunks)
        if (path == "/cdn/objects/" + devserver::object_key(chunk.id)) {
          total += chunk.stored;
          goto next;
        }
  next:;
  }
  return total;
}

TEST_F(JobTest, PauseHoldsChunkStartsUntilResumed) {
  const std::vector<SourceFile> files = {{"data.pak", random_bytes(40 * 4096, 7)}, {"game.exe", "game"}};
  const auto build = publish(files, "4.0.0", 4096);
  stall_chunks(*server_, build);
  auto job = runtime_.spawn(update_game(app_, "live"));
  // Waits for 12 chunk requests to be held at the same time. That many are in flight before the
  // pause.
  ASSERT_TRUE(server_->wait_for_stalled(12, 20s));
  ASSERT_TRUE(pause_patch());
  server_->clear_faults();
  server_->release_stalls();

  // The 12 transfers under way finish; no further chunk starts while paused.
  const std::uint64_t twelve = stored_bytes_of(build, chunk_requests());
  const auto paused_with_twelve = [&](const PatchProgress& p) {
    return p.message == "Paused" && p.bytes_done == twelve;
  };
  ASSERT_TRUE(wait_for_event(paused_with_twelve));
  const std::size_t seen = app_->events().size();
  // Two more Paused ticks after that point show the reporter keeps ticking while paused.
  ASSERT_TRUE(wait_for_event([](const PatchProgress& p) { return p.message == "Paused"; }, seen));
  ASSERT_TRUE(wait_for_event([](const PatchProgress& p) { return p.message == "Paused"; }, seen + 1));
  EXPECT_EQ(chunk_requests().size(), 12u);
  EXPECT_FALSE(job.is_finished());

  // Resumed: chunks start again and the reporter says so.
  stall_chunks(*server_, build);
  const std::size_t resumed_at = app_->events().size();
  ASSERT_TRUE(resume_patch());
  ASSERT_TRUE(server_->wait_for_stalled(1, 20s));
  ASSERT_TRUE(wait_for_event([](const PatchProgress& p) { return p.message == "Downloading…"; }, resumed_at + 1));
  server_->clear_faults();
  server_->release_stalls();

  auto result = common::block_on(runtime_, job.join());
  ASSERT_OK(result);
  EXPECT_EQ(*result, "Installed 4.0.0 (downloaded " + format_megabytes(build.stored_bytes) + " MB, reused 0.0 MB)");
  expect_installed(files);
  // The pause and resume add no phase events to the normal update sequence.
  EXPECT_EQ(job_events(), update_events(build.stored_bytes, "4.0.0"));
}

TEST_F(JobTest, CancelWhilePausedEndsTheJobAndItsReports) {
  const std::vector<SourceFile> files = {{"data.pak", random_bytes(40 * 4096, 8)}};
  const auto build = publish(files, "5.0.0", 4096);
  stall_chunks(*server_, build);
  auto job = runtime_.spawn(update_game(app_, "live"));
  // Same set-up as the pause test: 12 held transfers, then a pause, then the stalls released.
  ASSERT_TRUE(server_->wait_for_stalled(12, 20s));
  ASSERT_TRUE(pause_patch());
  server_->clear_faults();
  server_->release_stalls();
  ASSERT_TRUE(wait_for_event([](const PatchProgress& p) { return p.message == "Paused"; }));
  ASSERT_TRUE(cancel_patch());

  auto result = common::block_on(runtime_, job.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Download cancelled");
  EXPECT_EQ(chunk_requests().size(), 12u);
  const std::size_t at_end = app_->events().size();
  // A tick under way when the stop came may still arrive; then nothing more.
  std::this_thread::sleep_for(600ms);
  const std::size_t settled = app_->events().size();
  EXPECT_LE(settled, at_end + 1);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(app_->events().size(), settled);
  auto events = job_events();
  // Fetch, manifest, plan and download. The cancelled job never reaches apply.
  ASSERT_EQ(events.size(), 4u);  // fetch, manifest, plan, download: no apply
  EXPECT_EQ(events.back().phase, "download");
  EXPECT_EQ(active_download(), nullptr);
}

// A cancel given while the job waits for its channel or manifest answer ends
// the job at once with "Download cancelled" (no answer ever comes), gives the
// request back, and frees the slot for the next job.
TEST_F(JobTest, ACancelEndsAJobStillWaitingForItsChannelOrManifest) {
  const std::vector<SourceFile> files = {{"game.exe", "game"}, {"data.pak", random_bytes(300000, 9)}};
  publish(files, "6.0.0");
  devserver::Fault stall;
  stall.stall_before_head = true;
  struct Case {
    std::string path;
    bool repair;
    std::size_t events;
  };
  // The number of events expected by the time of the cancel: only fetch while the channel is
  // stalled, and fetch plus manifest while the manifest is stalled.
  const std::vector<Case> cases = {
      {"/api/launcher/channels/live", false, 1},
      {"/live/manifest.json", false, 2},
      {"/live/manifest.json", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.repair ? " (repair)" : ""));
    app_ = std::make_shared<TestApp>(runtime_, store_, root_ / "appdata");
    server_->set_fault(c.path, stall);
    auto job = runtime_.spawn(c.repair ? repair_game(app_, "live") : update_game(app_, "live"));
    ASSERT_TRUE(server_->wait_for_stalled(1, 20s));
    ASSERT_TRUE(cancel_patch());
    // The stall is not released before the join, so only the cancel can end the job.
    auto cancelled = common::block_on(runtime_, job.join());  // no stall released
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "Download cancelled");
    EXPECT_EQ(job_events().size(), c.events);
    EXPECT_EQ(active_download(), nullptr);
    EXPECT_TRUE(chunk_requests().empty());
    // The HTTP client must give back its transfer, and the server must see the request end once it
    // is released.
    EXPECT_TRUE(eventually([&] { return common::http::active_transfers(runtime_) == 0; }));
    server_->clear_faults();
    server_->release_stalls();
    ASSERT_TRUE(eventually([&] { return server_->in_flight() == 0; }));
  }
  // A final full run proves no state is left from the cancelled jobs.
  ASSERT_TRUE(run());
  expect_installed(files);
}

TEST_F(JobTest, RepairRestoresTheBuildAndIgnoresPauseAndCancelDuringItsDownload) {
  const std::vector<SourceFile> files = {
      {"game.exe", "game"}, {"data/big.pak", random_bytes(600000, 10)}, {"readme.txt", "read me"}};
  const auto build = publish(files, "7.0.0");
  ASSERT_TRUE(run());
  std::string damaged = files[1].bytes;
  // Damages one byte of the big file and deletes the readme and its chunk from the staging chunk
  // store, so the repair must fetch that chunk again.
  damaged[1000] ^= 1;
  ASSERT_OK(common::write_file(install_dir() / "data/big.pak", damaged));
  fs::remove(install_dir() / "readme.txt");
  // The missing file's chunk must come from the server again.
  for (const auto& file : build.manifest.files)
    if (file.path == "readme.txt")
      fs::remove(patch::chunk_store_path(install_dir() / ".staging", file.chunks[0].id).value());

  app_ = std::make_shared<TestApp>(runtime_, store_, root_ / "appdata");
  devserver::Fault stall;
  stall.stall_before_head = true;
  for (const auto& file : build.manifest.files)
    for (const auto& chunk : file.chunks) server_->set_fault(object_path(chunk.id), stall);
  auto job = runtime_.spawn(repair_game(app_, "live"));
  ASSERT_TRUE(server_->wait_for_stalled(1, 20s));
  // Pause and cancel both report true while the repair holds the slot, but the repair still
  // completes.
  EXPECT_TRUE(pause_patch());
  EXPECT_TRUE(cancel_patch());
  server_->clear_faults();
  server_->release_stalls();
  auto result = common::block_on(runtime_, job.join());
  ASSERT_OK(result);
  EXPECT_EQ(*result, "Repaired to 7.0.0");
  // A repair sends only these three phase events: no download ticks and no done event.
  const std::vector<PatchProgress> expected = {
      {"fetch", "Fetching channel info…", 0, 0, 0.02},
      {"manifest", "Downloading manifest…", 0, 0, 0.05},
      {"repair", "Repairing installation…", 0, 0, 0.1},
  };
  EXPECT_EQ(progress_of(app_->events()), expected);
  expect_installed(files);
}

// A host that trickles (a few bytes every 100 ms: never silent long enough
// for the stall rule) holds no thread: after repeated cancelled updates the
// next sign-in and the next update answer as on a fresh start.
TEST_F(JobTest, CancelledUpdatesAgainstATricklingHostStarveNothing) {
  std::vector<SourceFile> files = {{"game.exe", "game"}};
  for (int i = 0; i < 24; ++i) files.push_back({fmt::format("data/{}.pak", i), random_bytes(20000, 100 + i)});
  const auto build = publish(files, "9.0.0", 16 * 1024);
  devserver::Fault trickle;
  // Four bytes every 100 ms keep each transfer alive without ever going silent long enough to be
  // treated as stalled.
  trickle.trickle_bytes = 4;
  trickle.trickle_interval = 100ms;
  for (const auto& file : build.manifest.files)
    for (const auto& chunk : file.chunks) server_->set_fault(object_path(chunk.id), trickle);

  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  for (int round = 0; round < 3; ++round) {
    // The host sees the transfers of the round before go.
    ASSERT_TRUE(eventually([&] { return server_->in_flight() == 0; }));
    auto job = runtime_.spawn(update_game(app_, "live"));
    // Each round cancels once at least the default number of concurrent transfers is running
    // against the trickling host.
    ASSERT_TRUE(eventually([&] { return server_->in_flight() >= patch::kDefaultConcurrency; }));
    ASSERT_TRUE(cancel_patch());
    const auto cancelled_at = Clock::now();
    auto cancelled = common::block_on(runtime_, job.join());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "Download cancelled");
    std::printf("round %d: the cancelled update answered in %lld ms\n", round, ms(Clock::now() - cancelled_at));
    EXPECT_TRUE(eventually([&] { return common::http::active_transfers(runtime_) == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return server_->in_flight() == 0; }));

  // An account request (the sign-in's own path, without the credential store).
  const auto login_at = Clock::now();
  // After the rounds, an account request must answer in under 10 s and a full update in under 30
  // s, once the trickle is cleared.
  auto asked = common::block_on(runtime_, forgot_password(app_, "ada@example.test"));
  ASSERT_OK(asked);
  const auto login_ms = ms(Clock::now() - login_at);
  server_->clear_faults();
  const auto update_at = Clock::now();
  auto updated = run();
  ASSERT_OK(updated);
  const auto update_ms = ms(Clock::now() - update_at);
  std::printf("after the cancels: forgot_password %lld ms, update_game %lld ms\n", login_ms, update_ms);
  EXPECT_LT(login_ms, 10000);
  EXPECT_LT(update_ms, 30000);
  expect_installed(files);
}

TEST_F(JobTest, RepairReportsWhatItsVerificationFound) {
  // A file inside the staged-files folder is installed and then goes with
  // that folder when the apply ends: verification finds it missing.
  publish({{".staging/files/gone.txt", "content"}, {"ok.txt", "fine"}}, "8.0.0");
  auto result = run(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            R"(Repair finished with issues: missing [".staging/files/gone.txt"] mismatched [])");
  EXPECT_EQ(job_events().size(), 3u);
}

TEST_F(JobTest, AManifestListingOnePathTwiceIsRefusedBeforeAnythingIsFetched) {
  // The same path listed twice must be refused before any file is written, for an update and for a
  // repair.
  publish({{"twice.txt", "first content"}, {"twice.txt", "second content"}, {"ok.txt", "fine"}}, "8.0.0");
  for (bool repair : {false, true}) {
    auto result = run(repair);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "duplicate path twice.txt in manifest");
    EXPECT_FALSE(fs::exists(install_dir() / "twice.txt"));
  }
}

TEST_F(JobTest, ASecondJobIsRefusedWhileOneRuns) {
  const std::vector<SourceFile> files = {{"game.exe", "game"}};
  publish(files, "9.0.0");
  devserver::Fault stall;
  stall.stall_before_head = true;
  // The first job holds the slot while its channel request is stalled.
  server_->set_fault("/api/launcher/channels/live", stall);
  auto first = runtime_.spawn(update_game(app_, "live"));
  ASSERT_TRUE(server_->wait_for_stalled(1, 20s));
  const auto control = active_download();
  ASSERT_NE(control, nullptr);

  for (bool repair : {false, true}) {
    auto refused = run(repair);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "An update or repair is already running");
  }
  // The refusals neither replace the control nor send a request or an event.
  EXPECT_EQ(active_download(), control);  // the running job keeps its controls
  EXPECT_EQ(server_->request_count(), 1u);
  EXPECT_EQ(app_->events().size(), 1u);  // the first job's fetch alone

  server_->clear_faults();
  server_->release_stalls();
  auto result = common::block_on(runtime_, first.join());
  ASSERT_OK(result);
  expect_installed(files);
  EXPECT_TRUE(run());  // and the next job may run
}

TEST_F(JobTest, FolderAndInstallFileFailuresEndTheJob) {
  publish({{"game.exe", "game"}}, "1.0.0");
  // The install folder's place is taken by a file.
  ASSERT_OK(common::write_file(install_dir(), "not a folder"));
  auto blocked = run();
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("(os error "), std::string::npos) << blocked.error().message();
  EXPECT_TRUE(app_->events().empty());
  fs::remove(install_dir());

  // A manifest copy that does not parse is no copy; a broken state file is an error.
  ASSERT_OK(common::create_dirs(install_dir()));
  // An unreadable manifest copy counts as no copy, so the job still plans and installs. An
  // unreadable state file ends the job with a parse error that names the line.
  ASSERT_OK(common::write_file(install_dir() / ".zelkor-manifest.json", "{broken"));
  auto planned = run();
  ASSERT_OK(planned);
  ASSERT_OK(common::write_file(install_dir() / ".zelkor-state.json", "{broken"));
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("line 1"), std::string::npos) << refused.error().message();
}

// An empty install folder is no folder at all: the job neither looks into
// nor writes to the current folder, and asks the API nothing.
TEST_F(JobTest, AnEmptyInstallFolderEndsUpdateAndRepairAtOnce) {
  publish({{"game.exe", "game"}}, "1.0.0");
  // The install dir is set to empty and the current folder to an empty one, so the job could only
  // have written here by treating "" as the current folder.
  ASSERT_TRUE(set_install_dir(*app_, ""));
  const fs::path here = root_ / "current";
  ASSERT_OK(common::create_dirs(here));
  const fs::path before = fs::current_path();
  fs::current_path(here);
  auto updated = run(false);
  auto repaired = run(true);
  fs::current_path(before);
  for (const auto& result : {updated, repaired}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No install folder is set");
  }
  // No event, no request and no file: both jobs stop before fetching anything.
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_TRUE(fs::is_empty(here));
}

}  // namespace
}  // namespace zelkor::commands
