#include "zelkor/patch/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "chunk_arrivals_internal.h"
#include "loopback_content.h"
#include "zelkor/patch/hash.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

using devserver::Fault;
using devserver::PublishedBuild;
using devserver::SourceFile;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace testing_support;

// --- Control and counter ---------------------------------------------------

TEST(DownloadControl, FlagsFollowPauseResumeAndAFinalCancel) {
  auto control = DownloadControl::create();
  EXPECT_FALSE(control->paused());
  EXPECT_FALSE(control->cancelled());
  EXPECT_TRUE(control->check_cancelled());

  control->resume();  // without a pause: nothing changes
  EXPECT_FALSE(control->paused());
  control->pause();
  control->pause();
  EXPECT_TRUE(control->paused());
  control->resume();
  EXPECT_FALSE(control->paused());

  control->pause();
  control->cancel();
  EXPECT_FALSE(control->paused());  // a cancelled download never reads as paused
  EXPECT_TRUE(control->cancelled());
  ASSERT_FALSE(control->check_cancelled());
  EXPECT_EQ(control->check_cancelled().error().message(), "Download cancelled");

  control->resume();
  control->pause();  // sets paused again, but nothing clears the cancel
  EXPECT_TRUE(control->paused());
  EXPECT_TRUE(control->cancelled());
  EXPECT_FALSE(control->check_cancelled());

  // Copies reach the same flags; a new control has flags of its own.
  DownloadControl copy = *control;
  copy.resume();
  EXPECT_FALSE(control->paused());
  EXPECT_FALSE(DownloadControl::create()->cancelled());
}

TEST(DownloadControl, WaitWhilePausedReturnsAtOnceUnlessPaused) {
  common::Runtime runtime;
  DownloadControl control;
  EXPECT_TRUE(common::block_on(runtime, wait_while_paused(control)));
  control.pause();
  control.cancel();
  control.pause();  // paused after a cancel: the wait still returns
  EXPECT_TRUE(common::block_on(runtime, wait_while_paused(control)));
}

TEST(DownloadControl, AWaitLastsUntilResumeOrCancel) {
  const std::vector<std::pair<std::string, std::function<void(DownloadControl&)>>> releases = {
      {"resume", [](DownloadControl& c) { c.resume(); }},
      {"cancel", [](DownloadControl& c) { c.cancel(); }},
  };
  common::Runtime runtime;
  for (const auto& [name, release] : releases) {
    SCOPED_TRACE(name);
    DownloadControl control;
    control.pause();
    auto waiting = runtime.spawn(wait_while_paused(control));
    std::this_thread::sleep_for(700ms);  // several polls
    EXPECT_FALSE(waiting.is_finished());
    release(control);
    EXPECT_TRUE(eventually([&] { return waiting.is_finished(); }));
    EXPECT_EQ(control.check_cancelled().has_value(), name == "resume");
  }
}

TEST(DownloadProgress, StartsAtZeroWithACallbackThatDoesNothing) {
  DownloadProgress progress = DownloadProgress::create();
  ASSERT_NE(progress.bytes_done, nullptr);
  EXPECT_EQ(progress.bytes_done->load(), 0u);
  progress.on_chunk("b3:anything", 123);
  EXPECT_EQ(progress.bytes_done->load(), 0u);
  EXPECT_NE(DownloadProgress::create().bytes_done, progress.bytes_done);
}

// --- The downloader against the loopback content server -------------------

class DownloaderTest : public testing::Test {
 protected:
  // Chunks of 4096 bytes, each distinct unless a test repeats bytes.
  PublishedBuild publish_chunks(std::size_t count, std::uint32_t seed = 1) {
    return content.publish({{"data.bin", random_bytes(count * 4096, seed)}});
  }

  const ManifestChunk& chunk(const PublishedBuild& build, std::size_t index) {
    return build.manifest.files.at(0).chunks.at(index);
  }

  std::string url_of(const PublishedBuild& build, const ManifestChunk& c) {
    return chunk_url(build.manifest, c.id).value();
  }

  fs::path store_of(const ManifestChunk& c) { return chunk_store_path(content.staging(), c.id).value(); }

  // Tests that stall a transfer on purpose shorten the stall limit.
  DownloadOptions options(std::size_t concurrency, std::shared_ptr<DownloadControl> control = nullptr,
                          std::chrono::milliseconds stall_limit = kChunkStallLimit) {
    DownloadOptions o;
    o.concurrency = concurrency;
    o.control = std::move(control);
    o.stall_limit = stall_limit;
    return o;
  }

  common::Status download(const PublishedBuild& build, const PatchPlan& plan, DownloadOptions o,
                          DownloadProgress progress = DownloadProgress::create()) {
    return content.run(download_chunks(std::move(o), build.manifest, plan, content.staging(), std::move(progress)));
  }

  // Releases stalled requests until the task has ended.
  template <class T>
  void release_until_finished(const common::TaskHandle<T>& handle) {
    ASSERT_TRUE(eventually([&] {
      content.server().release_stalls();
      return handle.is_finished();
    }));
  }

  LoopbackContent content;
};

TEST_F(DownloaderTest, FetchesEachDistinctChunkOnceStoresTheBodyAndCountsStoredBytes) {
  const std::string a = random_bytes(4096, 1), b = random_bytes(4096, 2), c = random_bytes(100, 3);
  // `a` is shared by two files and twice in one.
  const PublishedBuild build = content.publish({{"one.bin", a + b}, {"two/three.bin", a + a + c}});
  const PatchPlan plan = content.plan(build.manifest);
  ASSERT_EQ(build.object_count, 3u);

  std::mutex mutex;
  std::map<std::string, std::uint32_t> completed;
  DownloadProgress progress = DownloadProgress::create();
  progress.on_chunk = [&](std::string_view id, std::uint32_t bytes) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(completed.emplace(std::string(id), bytes).second) << id;
  };
  const auto counter = progress.bytes_done;
  ASSERT_TRUE(download(build, plan, options(12), std::move(progress)));

  const std::vector<std::string> requests = content.chunk_requests();
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()).size(), 3u);
  for (const auto& request : content.server().requests()) {
    EXPECT_EQ(request.header("User-Agent"), "zelkor-patch/0.1");
  }
  for (const ManifestFile& file : build.manifest.files) {
    for (const ManifestChunk& piece : file.chunks) {
      EXPECT_EQ(read(store_of(piece)), read(content.objects() / devserver::object_key(piece.id)));
      EXPECT_EQ(completed.at(piece.id), piece.stored);
    }
  }
  EXPECT_EQ(completed.size(), 3u);
  EXPECT_EQ(counter->load(), build.stored_bytes);
  EXPECT_LT(counter->load(), plan.download_bytes);  // the plan counts every occurrence
  for (const std::string& name : files_under(content.staging() / "cas")) EXPECT_TRUE(name.ends_with(".zst")) << name;
}

// One at a time, so the chunks come in plan order: the arrivals learn of each
// chunk fetched or found stored, and of none that the failing one ended.
TEST_F(DownloaderTest, TellsTheArrivalsOfEachChunkStored) {
  const std::string a = random_bytes(4096, 1), b = random_bytes(4096, 2), c = random_bytes(4096, 3);
  const PublishedBuild build = content.publish({{"a.bin", a}, {"b.bin", b + a}, {"c.bin", c}});
  const PatchPlan plan = content.plan(build.manifest);
  const ManifestChunk& first = build.manifest.files.at(0).chunks.at(0);
  put(store_of(first), read(content.objects() / devserver::object_key(first.id)));
  devserver::Fault missing;
  missing.status = 404;
  content.server().set_fault(content.object_path(build.manifest.files.at(2).chunks.at(0).id), missing);

  DownloadOptions o = options(1);
  o.arrivals = std::make_shared<ChunkArrivals>(plan);
  ASSERT_EQ(o.arrivals->chunks().size(), 3u);
  const auto arrivals = o.arrivals;
  EXPECT_FALSE(download(build, plan, std::move(o)));
  arrivals->end(false);
  EXPECT_TRUE(arrivals->wait_for_file(0));
  EXPECT_TRUE(arrivals->wait_for_file(1));
  EXPECT_FALSE(arrivals->wait_for_file(2));
}

TEST_F(DownloaderTest, APlanWithNothingToDownloadStillMakesTheStoreAndSendsNothing) {
  const PublishedBuild build = publish_chunks(2);
  put(content.install() / "data.bin", random_bytes(2 * 4096, 1));
  const PatchPlan plan = content.plan(build.manifest);
  ASSERT_TRUE(plan.files.at(0).unchanged);

  ASSERT_TRUE(download(build, plan, options(12)));
  EXPECT_TRUE(fs::is_directory(content.staging() / "cas"));
  EXPECT_THAT(content.chunk_requests(), IsEmpty());
}

TEST_F(DownloaderTest, AChunkStoredAfterPlanningIsSkippedAndStillCounted) {
  const PublishedBuild build = publish_chunks(2);
  const PatchPlan plan = content.plan(build.manifest);
  const ManifestChunk& first = chunk(build, 0);
  put(store_of(first), read(content.objects() / devserver::object_key(first.id)));

  DownloadProgress progress = DownloadProgress::create();
  const auto counter = progress.bytes_done;
  ASSERT_TRUE(download(build, plan, options(12), std::move(progress)));
  EXPECT_THAT(content.chunk_requests(), ElementsAre(content.object_path(chunk(build, 1).id)));
  EXPECT_EQ(counter->load(), build.stored_bytes);
}

TEST_F(DownloaderTest, ConcurrencyBoundsTheTransfersInFlight) {
  struct Case {
    std::size_t concurrency;
    std::size_t in_flight;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{12, 12}}) {
    SCOPED_TRACE(c.concurrency);
    LoopbackContent fresh;
    const PublishedBuild build = fresh.publish({{"data.bin", random_bytes(14 * 4096, 7)}});
    for (const ManifestChunk& piece : build.manifest.files[0].chunks) {
      Fault stall;
      stall.stall_before_head = true;
      fresh.server().set_fault(fresh.object_path(piece.id), stall);
    }
    const PatchPlan plan = fresh.plan(build.manifest);
    DownloadOptions o = options(c.concurrency);
    auto handle = fresh.runtime().spawn(
        download_chunks(std::move(o), build.manifest, plan, fresh.staging(), DownloadProgress::create()));

    // Every permitted transfer is held at the server at once; give any
    // transfer beyond the bound time to show up before letting them go.
    ASSERT_TRUE(fresh.server().wait_for_stalled(c.in_flight, 30s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fresh.server().in_flight(), c.in_flight);
    ASSERT_TRUE(eventually([&] {
      fresh.server().release_stalls();
      return handle.is_finished();
    }));
    EXPECT_TRUE(common::block_on(fresh.runtime(), handle.join()));
    EXPECT_EQ(fresh.server().max_in_flight(), c.in_flight);
    EXPECT_EQ(fresh.chunk_requests().size(), 14u);
  }
}

// One chunk at a time, the first one held at the server: the driver has
// passed the second chunk's start test and waits for the permit.
class PauseTest : public DownloaderTest {
 protected:
  virtual std::size_t chunk_count() const { return 3; }

  void SetUp() override {
    build = publish_chunks(chunk_count());
    plan = content.plan(build.manifest);
    Fault stall;
    stall.stall_before_head = true;
    content.server().set_fault(content.object_path(chunk(build, 0).id), stall);
    handle = content.runtime().spawn(
        download_chunks(options(1, control), build.manifest, plan, content.staging(), DownloadProgress::create()));
    ASSERT_TRUE(content.server().wait_for_stalled(1, 30s));
    std::this_thread::sleep_for(100ms);
  }

  // Pauses while the first transfer is under way, lets it finish, and shows
  // that no other chunk starts meanwhile.
  void pause_and_hold() {
    control->pause();
    content.server().release_stalls();  // the transfer under way goes on to its end
    ASSERT_TRUE(eventually([&] { return fs::exists(store_of(chunk(build, 0))); }));
    std::this_thread::sleep_for(700ms);  // several polls of the waiting starts
    EXPECT_FALSE(handle.is_finished());
    EXPECT_EQ(content.chunk_requests().size(), 1u);
  }

  common::Status finish() {
    EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
    return common::block_on(content.runtime(), handle.join());
  }

  PublishedBuild build;
  PatchPlan plan;
  std::shared_ptr<DownloadControl> control = DownloadControl::create();
  common::TaskHandle<void> handle;
};

TEST_F(PauseTest, PauseHoldsEveryChunkStartUntilResume) {
  pause_and_hold();
  control->resume();
  auto result = finish();
  ASSERT_OK(result);
  EXPECT_EQ(content.chunk_requests().size(), 3u);
}

TEST_F(PauseTest, CancelWhilePausedEndsWithDownloadCancelled) {
  pause_and_hold();
  control->cancel();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Download cancelled");
  EXPECT_EQ(content.chunk_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(store_of(chunk(build, 1))));
}

// Two chunks: once the first transfer ends, the driver starts the last one
// and only collects results from then on.
class LastStartTest : public PauseTest {
 protected:
  std::size_t chunk_count() const override { return 2; }
};

TEST_F(LastStartTest, ACancelAfterTheLastStartFailsThroughTheTaskStillBeforeItsTests) {
  // The last chunk's task starts while paused and waits at its start tests.
  control->pause();
  content.server().release_stalls();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(handle.is_finished());
  control->cancel();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Download cancelled");
  EXPECT_EQ(content.chunk_requests().size(), 1u);
}

// A cancel, or the first error, ends the transfers still under way at once:
// nothing is left holding a connection, a body or the download's records.
TEST_F(DownloaderTest, ACancelOrAnEarlyErrorEndsTheTransfersUnderWay) {
  for (const bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "early error");
    content.server().clear_faults();
    const PublishedBuild build = publish_chunks(2);
    Fault stall;
    stall.stall_before_head = true;
    content.server().set_fault(content.object_path(chunk(build, 0).id), stall);
    Fault second = stall;
    if (!by_cancel) second.stall_before_head = false, second.status = 404;
    content.server().set_fault(content.object_path(chunk(build, 1).id), second);
    const PatchPlan plan = content.plan(build.manifest);
    auto control = DownloadControl::create();
    DownloadProgress progress = DownloadProgress::create();
    const auto counter = progress.bytes_done;
    auto handle = content.runtime().spawn(
        download_chunks(options(2, control), build.manifest, plan, content.staging(), std::move(progress)));
    ASSERT_TRUE(content.server().wait_for_stalled(by_cancel ? 2 : 1, 30s));
    if (by_cancel) control->cancel();
    // No stall is released: the download ends on its own.
    auto result = common::block_on(content.runtime(), handle.join());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              by_cancel ? std::string("Download cancelled") : "HTTP error for " + url_of(build, chunk(build, 1)));
    EXPECT_TRUE(eventually([&] { return common::http::active_transfers(content.runtime()) == 0; }));
    EXPECT_TRUE(eventually([&] { return counter.use_count() == 1; }));  // the tasks let go of what they shared
    content.server().release_stalls();
    EXPECT_FALSE(fs::exists(store_of(chunk(build, 0))));
    EXPECT_EQ(counter->load(), 0u);
  }
}

// The stall limit counts the time since the last byte: a host that trickles
// more slowly than the limit in total, but never falls silent that long, is
// waited for; one that falls silent is cut.
TEST_F(DownloaderTest, TheStallLimitCountsTheTimeSinceTheLastByte) {
  const PublishedBuild build = publish_chunks(1);
  const ManifestChunk& c = chunk(build, 0);
  Fault trickle;
  trickle.trickle_bytes = std::max<std::size_t>(c.stored / 8, 1);
  trickle.trickle_interval = 200ms;
  content.server().set_fault(content.object_path(c.id), trickle);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(download(build, content.plan(build.manifest), options(1, nullptr, 500ms)));
  std::printf(
      "a %u-byte chunk in %zu-byte pieces every 200 ms took %lld ms under a 500 ms stall limit\n", c.stored,
      trickle.trickle_bytes,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  EXPECT_TRUE(fs::exists(store_of(c)));

  fs::remove(store_of(c));
  trickle.trickle_interval = 1500ms;  // silent for longer than the limit after the first piece
  content.server().set_fault(content.object_path(c.id), trickle);
  auto cut = download(build, content.plan(build.manifest), options(1, nullptr, 500ms));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "request or response body error for url (" + url_of(build, c) + ")");
}

TEST_F(DownloaderTest, TasksPausedWhenTheDownloadFailedEndWithoutFetching) {
  const PublishedBuild build = publish_chunks(2);
  Fault stalled_404;
  stalled_404.stall_before_head = true;
  stalled_404.status = 404;
  content.server().set_fault(content.object_path(chunk(build, 0).id), stalled_404);
  const PatchPlan plan = content.plan(build.manifest);
  auto control = DownloadControl::create();
  DownloadProgress progress = DownloadProgress::create();
  const auto counter = progress.bytes_done;
  auto handle = content.runtime().spawn(
      download_chunks(options(1, control), build.manifest, plan, content.staging(), std::move(progress)));
  ASSERT_TRUE(content.server().wait_for_stalled(1, 30s));
  std::this_thread::sleep_for(100ms);

  control->pause();  // the second chunk's task will wait at its start
  content.server().release_stalls();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  auto result = common::block_on(content.runtime(), handle.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "HTTP error for " + url_of(build, chunk(build, 0)));

  // No command reaches this control any more: the waiting task ends by itself.
  EXPECT_TRUE(eventually([&] { return counter.use_count() == 1; }));
  EXPECT_EQ(content.chunk_requests().size(), 1u);
  EXPECT_TRUE(control->paused());
}

// Bytes that zstd encodes with matches and coded literals, not as raw
// blocks: words of a small vocabulary in no fixed order.
std::string wordy_bytes(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"chunk ", "store ", "patch ", "frame ", "build ", "zelkor ", "apply ", "hash "};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) out += kWords[rng() % 8];
  out.resize(size);
  return out;
}

// A chunk small enough to arrive in one piece, and a large one served a few
// kilobytes at a time, which the downloader decodes and hashes while it
// streams in: each fault ends the download with the same text either way.
TEST_F(DownloaderTest, EachFailingChunkEndsTheDownloadWithItsTextAndStoresNothing) {
  struct Shape {
    std::string name;
    std::string original;
    std::uint32_t chunk_size;
    std::size_t piece_bytes;  // 0: the body as one answer
  };
  const Shape shapes[] = {
      {"1.0.0 in one piece", random_bytes(4096, 1), 4096, 0},
      {"2.0.0 streamed", wordy_bytes(std::size_t{1} << 20, 1), std::uint32_t{1} << 20, 24 * 1024},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    content.server().clear_faults();
    const PublishedBuild build =
        content.publish({{"data.bin", shape.original}}, shape.name.substr(0, 5), shape.chunk_size);
    ASSERT_EQ(build.manifest.files.at(0).chunks.size(), 1u);
    const ManifestChunk& c = chunk(build, 0);
    const std::string url = url_of(build, c);
    const std::string& original = shape.original;
    std::string same_length = original;
    same_length[original.size() / 2] ^= 1;
    const std::string frame = zstd_frame(original, 3);
    const std::string body_error = "request or response body error for url (" + url + ")";

    struct Case {
      std::string name;
      Fault fault;
      std::string message;
    };
    std::vector<Case> cases;
    auto add = [&](std::string name, std::function<void(Fault&)> set, std::string message) {
      Fault fault;
      fault.trickle_bytes = shape.piece_bytes;
      set(fault);
      cases.push_back({std::move(name), fault, std::move(message)});
    };
    add(
        "404", [](Fault& f) { f.status = 404; }, "HTTP error for " + url);
    add(
        "503", [](Fault& f) { f.status = 503; }, "HTTP error for " + url);
    add(
        "not zstd", [](Fault& f) { f.body = "certainly not a zstd frame"; }, "zstd decode " + c.id);
    add(
        "short", [&](Fault& f) { f.body = zstd_frame(original.substr(0, 1000), 3); },
        fmt::format("chunk {} size mismatch: got 1000 expected {}", c.id, c.size));
    add(
        "long, decoded no further than one byte past the size",
        [&](Fault& f) { f.body = zstd_frame(original + original, 3); },
        fmt::format("chunk {} size mismatch: got {} expected {}", c.id, c.size + 1, c.size));
    add(
        "other bytes", [&](Fault& f) { f.body = zstd_frame(same_length, 3); },
        fmt::format("chunk hash mismatch: expected {} got {}", c.id, hash_bytes(same_length)));
    add(
        "frame cut short by the object", [&](Fault& f) { f.body = frame.substr(0, frame.size() / 2); },
        "zstd decode " + c.id);
    add(
        "connection cut in the body", [](Fault& f) { f.truncate_after = 10; }, body_error);
    add(
        "stall in the body", [](Fault& f) { f.stall_after = 10; }, body_error);
    add(
        "stall before the head", [](Fault& f) { f.stall_before_head = true; }, "GET " + url);
    add(
        "body beyond any encoding of the chunk",
        [&](Fault& f) { f.body = random_bytes(original.size() + 200 * 1024, 9); }, body_error);

    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      content.server().set_fault(content.object_path(c.id), test.fault);
      DownloadProgress progress = DownloadProgress::create();
      const auto counter = progress.bytes_done;
      auto result = download(build, content.plan(build.manifest), options(12, nullptr, 1s), std::move(progress));
      content.server().release_stalls();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), test.message);
      EXPECT_THAT(files_under(content.staging() / "cas"), IsEmpty());
      EXPECT_EQ(counter->load(), 0u);
    }
    // The same chunk, served right, goes through.
    Fault right;
    right.trickle_bytes = shape.piece_bytes;
    content.server().set_fault(content.object_path(c.id), right);
    ASSERT_TRUE(download(build, content.plan(build.manifest), options(12)));
    EXPECT_EQ(zstd_decode(read(store_of(c))), original);
    fs::remove_all(content.staging() / "cas");
  }
}

TEST_F(DownloaderTest, FailuresOutsideTheTransferKeepTheirOwnTexts) {
  const PublishedBuild build = publish_chunks(1);
  const ManifestChunk& c = chunk(build, 0);
  const PatchPlan plan = content.plan(build.manifest);

  // Nobody listens on the port any more, or the URL cannot be parsed.
  std::string closed_base;
  {
    auto other = devserver::Server::start();
    ASSERT_TRUE(other);
    closed_base = (*other)->url("/cdn");
  }
  for (const std::string& base : {closed_base, std::string("http://[not a host")}) {
    Manifest manifest = build.manifest;
    manifest.chunk_base_url = base;
    auto result =
        content.run(download_chunks(options(12), manifest, plan, content.staging(), DownloadProgress::create()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "GET " + chunk_url(manifest, c.id).value());
    EXPECT_NE(result.error().cause(), nullptr);
  }

  // An id the chunk store refuses.
  PatchPlan unsafe = plan;
  unsafe.files[0].chunks[0].id = "b3:ab/cd";
  auto refused = download(build, unsafe, options(12));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), chunk_store_path(content.staging(), "b3:ab/cd").error().message());

  // A file where the fan-out folder belongs; a folder where the chunk belongs.
  fs::remove_all(content.staging());
  put(store_of(c).parent_path(), "in the way");
  auto no_folder = download(build, plan, options(12));
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().os_code(), 0) << no_folder.error().message();
  fs::remove(store_of(c).parent_path());
  fs::create_directories(store_of(c));
  auto no_rename = download(build, plan, options(12));
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error().message(), common::Error::os(EISDIR).message());
  EXPECT_THAT(files_under(content.staging()), IsEmpty());  // the temporary file went with the failure

  // A file where the store belongs.
  content.server().clear_requests();
  fs::remove_all(content.staging());
  put(content.staging() / "cas", "in the way");
  auto no_store = download(build, plan, options(12));
  ASSERT_FALSE(no_store);
  EXPECT_NE(no_store.error().os_code(), 0) << no_store.error().message();
  EXPECT_THAT(content.chunk_requests(), IsEmpty());
}

// A valid object of another length: the skippable frame after it changes
// nothing of what it decodes to.
std::string with_skippable_frame(std::string frame) {
  const char skippable[] = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 'p', 'a', 'd', '!'};
  frame.append(skippable, sizeof skippable);
  return frame;
}

TEST_F(DownloaderTest, ABodyOfAnotherLengthIsStoredReencodedAtLevelTen) {
  // Text of four letters: level 1 and level 10 encode it to different lengths.
  std::string bytes = random_bytes(4096, 5);
  for (char& ch : bytes) ch = "acgt"[static_cast<unsigned char>(ch) % 4];
  const PublishedBuild build = content.publish({{"data.bin", bytes}}, "1.0.0", 4096, 1);
  const ManifestChunk& c = chunk(build, 0);
  Fault padded;
  padded.body = with_skippable_frame(read(content.objects() / devserver::object_key(c.id)));
  content.server().set_fault(content.object_path(c.id), padded);
  DownloadProgress progress = DownloadProgress::create();
  const auto counter = progress.bytes_done;
  std::uint32_t reported = 0;
  progress.on_chunk = [&](std::string_view, std::uint32_t n) { reported = n; };

  ASSERT_TRUE(download(build, content.plan(build.manifest), options(12), std::move(progress)));
  const std::string stored = read(store_of(c));
  EXPECT_EQ(stored, zstd_frame(bytes, 10));
  EXPECT_EQ(zstd_decode(stored), bytes);
  EXPECT_EQ(counter->load(), stored.size());
  EXPECT_EQ(reported, stored.size());
  EXPECT_NE(stored.size(), c.stored);
  EXPECT_FALSE(chunk_present(store_of(c), c.stored));  // the next plan fetches it again
}

// One frame of `bytes` with the given frame options.
std::string zstd_frame_with(std::string_view bytes, bool announces_length, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, announces_length ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  return frame;
}

// A large chunk decoded while it streams in is taken in any framing that
// decodes to it, and what is stored decodes to it.
TEST_F(DownloaderTest, AStreamedChunkIsTakenInAnyFramingThatDecodesToIt) {
  const std::string original = wordy_bytes(std::size_t{1} << 20, 2);
  const PublishedBuild build = content.publish({{"data.bin", original}}, "1.0.0", std::uint32_t{1} << 20);
  const ManifestChunk& c = chunk(build, 0);
  const std::string half = original.substr(0, original.size() / 2), rest = original.substr(original.size() / 2);
  const std::pair<std::string, std::string> framings[] = {
      {"as published", read(content.objects() / devserver::object_key(c.id))},
      {"two frames", zstd_frame(half, 3) + zstd_frame(rest, 3)},
      {"a frame that does not announce its length", zstd_frame_with(original, false, false)},
      {"a frame with a checksum", zstd_frame_with(original, true, true)},
      {"after a skippable frame", with_skippable_frame("") + zstd_frame(original, 3)},
      {"a frame at level 19", zstd_frame(original, 19)},
  };
  for (const auto& [name, body] : framings) {
    SCOPED_TRACE(name);
    Fault pieces;
    pieces.trickle_bytes = 24 * 1024;
    pieces.body = body;
    content.server().set_fault(content.object_path(c.id), pieces);
    ASSERT_TRUE(download(build, content.plan(build.manifest), options(12)));
    EXPECT_EQ(zstd_decode(read(store_of(c))), original);
    fs::remove_all(content.staging() / "cas");
  }
}

// Twelve chunks streaming in side by side, each decoded and hashed by its
// own worker while the engine's thread hands on the pieces of all of them.
TEST_F(DownloaderTest, ChunksStreamingInSideBySideAreEachStoredWhole) {
  constexpr std::uint32_t kChunk = 256 * 1024;
  const std::string bytes = wordy_bytes(12 * kChunk, 3);
  const PublishedBuild build = content.publish({{"data.bin", bytes}}, "1.0.0", kChunk);
  ASSERT_EQ(build.manifest.files.at(0).chunks.size(), 12u);
  Fault pieces;
  pieces.trickle_bytes = 16 * 1024;
  for (const ManifestChunk& c : build.manifest.files.at(0).chunks) {
    content.server().set_fault(content.object_path(c.id), pieces);
  }
  DownloadProgress progress = DownloadProgress::create();
  const auto counter = progress.bytes_done;
  const PatchPlan plan = content.plan(build.manifest);
  ASSERT_TRUE(download(build, plan, options(12), std::move(progress)));
  std::string joined;
  for (const ManifestChunk& c : build.manifest.files.at(0).chunks) joined += zstd_decode(read(store_of(c)));
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(counter->load(), plan.download_bytes);
}

TEST_F(DownloaderTest, OneIdWithTwoStoredLengthsIsFetchedByTwoTasksThatBothSucceed) {
  const PublishedBuild build = publish_chunks(1);
  PatchPlan plan = content.plan(build.manifest);
  FilePlan twin = plan.files[0];
  twin.chunks[0].stored += 1;  // a body of another length: re-encoded
  plan.files.push_back(twin);

  ASSERT_TRUE(download(build, plan, options(12)));
  EXPECT_EQ(content.chunk_requests().size(), 2u);
  EXPECT_EQ(zstd_decode(read(store_of(chunk(build, 0)))), random_bytes(4096, 1));
  EXPECT_THAT(files_under(content.staging() / "cas"), ElementsAre(testing::EndsWith(".zst")));
}

}  // namespace
}  // namespace zelkor::patch
