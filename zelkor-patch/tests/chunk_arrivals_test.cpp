/*
 * Tests how ChunkArrivals numbers the distinct download chunks of a patch plan and tells waiters
 * when a file's chunks are stored. sample_plan builds five files that cover an unchanged file,
 * cached chunks, repeated ids and one id at two stored sizes. download_chunk_list numbers the
 * chunks, stored(index) records arrivals and end(complete) closes the download. wait_for_file and
 * wait_for_end block until their answer is known. The tests check readiness after out-of-order
 * arrivals, the waking of blocked threads, and that an end is final.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chunk_arrivals_internal.h"

namespace zelkor::patch {
namespace {

using testing::ElementsAre;

// The stored size defaults to 5 and is what tells the two e chunks apart.
ChunkPlan download(std::string id, std::uint32_t size = 10, std::uint32_t stored = 5) {
  return ChunkPlan{std::move(id), ChunkSource{ChunkSource::Download{}}, size, stored};
}

// A cached chunk is never numbered among the download chunks, so a file made only of cached chunks
// needs no arrival.
ChunkPlan cached(std::string id) { return ChunkPlan{std::move(id), ChunkSource{ChunkSource::Cached{"c"}}, 10, 5}; }

FilePlan file(std::vector<ChunkPlan> chunks, bool unchanged = false) {
  FilePlan plan;
  plan.chunks = std::move(chunks);
  plan.unchanged = unchanged;
  return plan;
}

// a, b | (unchanged: d) | b, c (cached x) | (no download) | a, e with e of another stored size
PatchPlan sample_plan() {
  PatchPlan plan;
  plan.files.push_back(file({download("a"), download("b")}));
  plan.files.push_back(file({download("d")}, true));
  plan.files.push_back(file({download("b"), cached("x"), download("c")}));
  plan.files.push_back(file({cached("x")}));
  // Both e entries share an id but differ in stored size, so they become two download chunks,
  // indices 3 and 4.
  plan.files.push_back(file({download("a"), download("e"), download("e", 10, 7)}));
  return plan;
}

std::vector<std::string> ids(const std::vector<DownloadChunk>& chunks) {
  std::vector<std::string> out;
  // Each chunk prints as id/stored, so one id at two stored sizes stays distinguishable in the
  // expectations.
  for (const DownloadChunk& chunk : chunks) out.push_back(chunk.id + "/" + std::to_string(chunk.stored));
  return out;
}

TEST(ChunkArrivals, NumbersTheDistinctDownloadChunksOfChangedFilesInPlanOrder) {
  const PatchPlan plan = sample_plan();
  // The indices are a 0, b 1, c 2, e/5 3 and e/7 4. d is dropped because its file is unchanged, x
  // because it is cached, and the repeats of a and b because they are already numbered.
  EXPECT_THAT(ids(download_chunk_list(plan)), ElementsAre("a/5", "b/5", "c/5", "e/5", "e/7"));
  EXPECT_EQ(ChunkArrivals(plan).chunks(), download_chunk_list(plan));
}

// Whether each file may be built after some chunks are stored, out of order.
TEST(ChunkArrivals, AFileIsReadyOnceEveryChunkUpToItsLastIsStored) {
  struct Case {
    std::vector<std::size_t> stored;
    std::vector<bool> ready;  // per plan file, without waiting
  };
  // Using those indices: file 1 (unchanged) and file 3 (cached only) are ready from the start,
  // file 0 needs 0 and 1, file 2 needs 1 and 2, and file 4 needs 0, 3 and 4.
  const std::vector<Case> cases = {
      {{}, {false, true, false, true, false}},
      {{1}, {false, true, false, true, false}},           // b alone: a is still missing
      {{1, 0}, {true, true, false, true, false}},         // a, b
      {{0, 2}, {false, true, false, true, false}},        // c without b
      {{0, 1, 2, 3}, {true, true, true, true, false}},    // e of stored size 7 missing
      {{4, 3, 2, 1, 0}, {true, true, true, true, true}},  // all, backwards
  };
  for (const Case& c : cases) {
    ChunkArrivals arrivals(sample_plan());
    for (std::size_t index : c.stored) arrivals.stored(index);
    arrivals.end(false);  // so that a file still missing a chunk answers at once
    for (std::size_t f = 0; f < c.ready.size(); ++f) {
      EXPECT_EQ(arrivals.wait_for_file(f), c.ready[f]) << "file " << f << " after " << testing::PrintToString(c.stored);
    }
    // An incomplete end makes wait_for_end answer false whatever was stored.
    EXPECT_FALSE(arrivals.wait_for_end());
  }
}

TEST(ChunkArrivals, WaitersWakeWhenTheirChunksArriveOrTheDownloadEnds) {
  ChunkArrivals arrivals(sample_plan());
  // -1 marks a waiter that has not returned yet; a returned bool becomes 0 or 1.
  std::atomic<int> first = -1, last = -1, end = -1;
  std::thread a([&] { first = arrivals.wait_for_file(0); });
  std::thread b([&] { last = arrivals.wait_for_file(4); });
  std::thread c([&] { end = arrivals.wait_for_end(); });
  arrivals.stored(1);
  // The pause gives file 0's waiter time to wake wrongly on b alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(first, -1);
  arrivals.stored(0);
  a.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(end, -1);
  // File 4 still lacks chunks 3 and 4, so the incomplete end wakes its waiter with false.
  arrivals.end(false);
  b.join();
  c.join();
  EXPECT_EQ(last, 0);
  EXPECT_EQ(end, 0);
  arrivals.stored(2);
  arrivals.stored(3);
  arrivals.stored(4);
  EXPECT_FALSE(arrivals.wait_for_file(4)) << "a chunk reported after the end counts for nothing";
}

TEST(ChunkArrivals, ACompleteEndIsFinalAndReadiesEveryFile) {
  ChunkArrivals arrivals(sample_plan());
  std::thread waiter([&] { EXPECT_TRUE(arrivals.wait_for_file(4)); });
  arrivals.end(true);
  // The later incomplete end does not undo the complete one.
  arrivals.end(false);
  waiter.join();
  EXPECT_TRUE(arrivals.wait_for_end());
  for (std::size_t f = 0; f < 5; ++f) EXPECT_TRUE(arrivals.wait_for_file(f));
}

}  // namespace
}  // namespace zelkor::patch
