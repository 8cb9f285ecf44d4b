/*
 * Tests the patch-progress record and the download reporter. PatchProgress serializes to compact
 * JSON with its members in declared order. report_download_progress reads a shared byte counter
 * and the control's pause flag and emits a "patch-progress" event on each tick, with fraction done
 * / total * 0.7 + 0.15. It ends when a tick reads at least the total, or when the task is stopped.
 * The app used here fails every emit, and the reporter carries on regardless.
 */
#include "zelkor/commands/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "zelkor/common/runtime.h"
#include "zelkor/test_support/test.h"
#include "zelkor/test_support/test_app.h"

namespace zelkor::commands {
namespace {

// Fractions print in the shortest form that parses back to the same double, so 0.15 + 0.7 / 3
// prints as 0.3833333333333333. Whole values keep ".0", and bytesDone can hold the largest 64-bit
// value.
TEST(PatchProgress, IsCompactJsonInDeclaredOrderWithTheShortestFraction) {
  struct Case {
    PatchProgress progress;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"fetch", "Fetching channel info…", 0, 0, 0.02},
       R"({"phase":"fetch","message":"Fetching channel info…","bytesDone":0,"bytesTotal":0,"fraction":0.02})"},
      {{"download", "Say \"hi\"\n", 18446744073709551615u, 3, 0.15 + 0.7 * (1.0 / 3.0)},
       R"({"phase":"download","message":"Say \"hi\"\n","bytesDone":18446744073709551615,"bytesTotal":3,"fraction":0.3833333333333333})"},
      {{"done", "Up to date: 1/2", 5, 5, 1.0},
       R"({"phase":"done","message":"Up to date: 1/2","bytesDone":5,"bytesTotal":5,"fraction":1.0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.progress.serialize(), c.text);
    // Parsing the text back must give the exact same double, which shortest round-trip printing
    // ensures.
    EXPECT_EQ(nlohmann::json::parse(c.text).at("fraction").get<double>(), c.progress.fraction);
  }
}

// Records events and answers each with an error, which nobody may see.
class FailingEmitterApp : public test_support::TestApp {
 public:
  using test_support::TestApp::TestApp;
  // The event is recorded through the base class first, so tests still see it, and then failure is
  // reported.
  common::Status emit(std::string_view event, std::string_view payload_json) const override {
    (void)test_support::TestApp::emit(event, payload_json);
    return common::fail("the page is gone");
  }
};

class ReporterTest : public testing::Test {
 protected:
  std::vector<PatchProgress> events() const {
    std::vector<PatchProgress> out;
    for (const test_support::RecordedEvent& event : app_->events()) {
      EXPECT_EQ(event.name, "patch-progress");
      const nlohmann::json& p = event.payload;
      // Each record is rebuilt from the payload members in PatchProgress's field order, so whole
      // records can be compared.
      out.push_back({p.at("phase"), p.at("message"), p.at("bytesDone"), p.at("bytesTotal"), p.at("fraction")});
    }
    return out;
  }
  // Waits (generously) until at least `count` events have been sent.
  bool wait_for_events(std::size_t count) const {
    return test_support::eventually([&] { return app_->events().size() >= count; }, std::chrono::seconds(10));
  }
  common::TaskHandle<void> start(std::uint64_t total) {
    // Each call spawns a new reporter over the same counter and control.
    return runtime_.spawn(report_download_progress(app_, counter_, control_, total));
  }

  common::Runtime runtime_;
  test_support::IsolatedCredentialStore store_{"-progress-test"};
  std::shared_ptr<FailingEmitterApp> app_ = std::make_shared<FailingEmitterApp>(runtime_, store_, std::nullopt);
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<patch::DownloadControl> control_ = patch::DownloadControl::create();
};

// With a total of zero, the reporter sends one event at fraction 0.5 and ends without waiting for
// a tick.
TEST_F(ReporterTest, ATotalOfZeroSendsOneEventAtOneHalfAndEnds) {
  auto waited = common::block_on(runtime_, start(0).join());
  EXPECT_OK(waited);
  const std::vector<PatchProgress> expected = {{"download", "Downloading…", 0, 0, 0.5}};
  EXPECT_EQ(events(), expected);
}

// The counter is set at or past the total before the start, so the first tick is also the last.
// For example, 150 of 100 gives 1.5 * 0.7 + 0.15 = 1.2. app_ is replaced on each pass so that
// events are counted per pass.
TEST_F(ReporterTest, EndsAfterTheTickThatReadsAtLeastTheTotal) {
  for (std::uint64_t done : {100u, 150u}) {
    SCOPED_TRACE(done);
    app_ = std::make_shared<FailingEmitterApp>(runtime_, store_, std::nullopt);
    counter_->store(done);
    auto waited = common::block_on(runtime_, start(100).join());
    EXPECT_OK(waited);
    const std::vector<PatchProgress> expected = {
        {"download", "Downloading…", done, 100, static_cast<double>(done) / 100.0 * 0.7 + 0.15}};
    EXPECT_EQ(events(), expected);
  }
}

// While paused, ticks still go out with the message "Paused" and the current byte count. Events
// continue after a cancel. Only request_stop ends the reporter, and join then returns a
// stopped-task error rather than success.
TEST_F(ReporterTest, FollowsTheCounterAndThePauseFlagUntilStopped) {
  counter_->store(25);
  common::TaskHandle<void> reporter = start(100);
  ASSERT_TRUE(wait_for_events(1));
  control_->pause();
  counter_->store(50);
  ASSERT_TRUE(wait_for_events(3));
  control_->resume();
  const std::size_t resumed_at = app_->events().size();
  ASSERT_TRUE(wait_for_events(resumed_at + 2));
  control_->cancel();  // clears the pause flag
  ASSERT_TRUE(wait_for_events(resumed_at + 4));

  reporter.request_stop();
  auto waited = common::block_on(runtime_, reporter.join());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(common::is_task_stopped(waited.error()));

  const std::vector<PatchProgress> sent = events();
  EXPECT_EQ(sent.front(), (PatchProgress{"download", "Downloading…", 25, 100, 0.25 * 0.7 + 0.15}));
  bool saw_paused = false;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].phase, "download");
    EXPECT_EQ(sent[i].bytes_total, 100u);
    EXPECT_EQ(sent[i].fraction, static_cast<double>(sent[i].bytes_done) / 100.0 * 0.7 + 0.15);
    if (sent[i].message == "Paused") {
      saw_paused = true;
      EXPECT_LE(i, resumed_at);
    }
    if (i > 0) {
      EXPECT_GE(sent[i].bytes_done, sent[i - 1].bytes_done);
    }
    // A tick after the resume reads the flag cleared, and so does one after the cancel.
    if (i >= resumed_at + 1) {
      EXPECT_EQ(sent[i].message, "Downloading…");
    }
  }
  EXPECT_TRUE(saw_paused);
  // Stopped: nothing more comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(app_->events().size(), sent.size());
}

// emit_progress sends the same text that PatchProgress::serialize produces. The emitter's failure
// is neither returned nor thrown.
TEST(EmitProgress, SendsPatchProgressAndIgnoresTheEmittersError) {
  common::Runtime runtime;
  test_support::IsolatedCredentialStore store("-progress-test");
  FailingEmitterApp app(runtime, store, std::nullopt);
  emit_progress(app, "plan", "Planning patch…", 0, 0, 0.1);
  emit_progress_owned(app, "done", std::string("Up to date: 2"), 7, 7, 1.0);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "patch-progress");
  // The payload is the record's own text: members in order, "…" as it is.
  EXPECT_EQ(events[0].payload_text,
            "{\"phase\":\"plan\",\"message\":\"Planning "
            "patch\xE2\x80\xA6\",\"bytesDone\":0,\"bytesTotal\":0,\"fraction\":0.1}");
  EXPECT_EQ(events[1].payload_text, (PatchProgress{"done", "Up to date: 2", 7, 7, 1.0}.serialize()));
}

}  // namespace
}  // namespace zelkor::commands
