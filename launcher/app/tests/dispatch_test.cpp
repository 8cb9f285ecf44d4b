// The command dispatcher in process: a headless shell handle over a temporary
// application data folder, the loopback devserver as the API, and the system
// credential store out of reach (no session bus), so sign-ins fail with the
// store's own text and nothing touches a real keyring.
#include "zelkor/launcher/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelkor/commands/patch_control.h"
#include "zelkor/commands/settings.h"
#include "zelkor/common/files.h"
#include "zelkor/common/runtime.h"
#include "zelkor/devserver/server.h"
#include "zelkor/launcher/context.h"
#include "zelkor/launcher/page_assets.h"
#include "zelkor/launcher/shell_handle.h"
#include "zelkor/test_support/published_build.h"
#include "zelkor/test_support/test.h"

namespace zelkor::launcher {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// This is the exact text the credential store gives when the session bus set in SetUp cannot be
// reached. login and register must pass it on verbatim.
constexpr const char* kNoStore =
    "Couldn't access platform secure storage: Could not connect: No such file or directory";

// Replies are reshaped into {"ok": value} or {"err": message}, so a success and a failure each
// compare as a single json value.
json ok(json value) { return json{{"ok", std::move(value)}}; }
json err(std::string text) { return json{{"err", std::move(text)}}; }

// One request's answer as it arrives, from any thread.
struct Answer {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json> answers;

  json wait() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and also an answer that arrived before wait() was
    // called.
    arrived.wait(lock, [this] { return !answers.empty(); });
    // Only the first answer is returned; any later ones stay in the vector for tests that count
    // them.
    return answers.front();
  }
};

class Dispatcher : public test_support::PublishedBuildTest {
 protected:
  Dispatcher() : PublishedBuildTest(common::Runtime::Options{2, 4}) {}

  void SetUp() override {
    // The bus address points at a path that does not exist, so the credential store fails with
    // kNoStore. The config and data homes point into the temporary root, so settings land under
    // root_/config.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelkor-test-bus", 1), 0);
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1), 0);
    // This clears any download control left installed, so pause, resume and cancel start with no
    // active job.
    commands::set_active_download(nullptr);
    PublishedBuildTest::SetUp();
    // If the base setup failed fatally, the server and root it prepares cannot be used, so SetUp
    // stops here.
    if (HasFatalFailure()) return;

    auto context = build_context(page_assets());
    ASSERT_OK(context);
    // The emitter records each event with its payload parsed as JSON, under events_mutex_, because
    // jobs can emit from other threads.
    app_.emplace(shell::App::headless(std::make_shared<const shell::AppContext>(std::move(*context)),
                                      shell::Emitter([this](std::string_view event, std::string_view payload) {
                                        std::lock_guard lock(events_mutex_);
                                        events_.push_back({{"event", event}, {"payload", json::parse(payload)}});
                                      }),
                                      runtime_));
    // Saving the devserver URL, the install folder and channel "live" gives get_api_base and
    // get_install_dir known answers. It also leaves a settings file for the argument-error test to
    // compare byte for byte.
    ASSERT_OK(commands::save_settings(ShellAppHandle(*app_), {server_->url(), install_dir().string(), "live"}));
  }

  // The path is the XDG config home followed by the app identifier from the context, where the
  // settings are written.
  fs::path settings_file() const { return root_ / "config" / "gg.zelkor.launcher" / "settings.json"; }
  fs::path install_dir() const { return root_ / "game"; }

  void publish_live_build() {
    devserver::PublishOptions options;
    options.version = "0.0.1";
    options.launch_exe = "bin/game.sh";
    // A launch script that exits 0 and one data file give update and repair real files to fetch
    // and check.
    publish({{"bin/game.sh", "#!/bin/sh\nexit 0\n"}, {"data/a.pak", "pak bytes"}}, options);
  }

  struct Dispatched {
    bool handled;
    bool answered_at_return;
    std::shared_ptr<Answer> answer;
  };

  // The reply's callback turns the Result into ok/err and pushes it into the shared Answer.
  // answered_at_return is read right after dispatch_command returns, which separates commands
  // answered on the calling thread from those finished later.
  Dispatched dispatch(std::string cmd, json args = json::object()) {
    auto answer = std::make_shared<Answer>();
    // The lambda holds its own shared_ptr to the Answer, so the Answer stays alive however late
    // the callback runs.
    shell::Reply reply = shell::Reply::to(cmd, [answer](common::Result<json> result) {
      std::lock_guard lock(answer->mutex);
      answer->answers.push_back(result ? ok(std::move(*result)) : err(result.error().message()));
      answer->arrived.notify_all();
    });
    shell::CommandRequest request{
        .cmd = std::move(cmd), .args = std::move(args), .app = *app_, .reply = reply, .window_label = "main"};
    const bool handled = dispatch_command(std::move(request));
    return {handled, reply.answered(), answer};
  }

  // Dispatches a command the table has and waits for its answer.
  json call(std::string cmd, json args = json::object()) {
    Dispatched sent = dispatch(std::move(cmd), std::move(args));
    EXPECT_TRUE(sent.handled);
    return sent.answer->wait();
  }

  std::vector<json> events() {
    std::lock_guard lock(events_mutex_);
    // A copy is returned under the lock, so callers can read it while emits continue.
    return events_;
  }

  std::optional<shell::App> app_;
  std::mutex events_mutex_;
  std::vector<json> events_;
};

// Each table command gets one case. The names assertion makes the cases match command_names()
// exactly, so a new table command fails here until it has a case.
TEST_F(Dispatcher, AnswersEveryCommandOfTheTable) {
  publish_live_build();
  struct Case {
    const char* cmd;
    json args;
    bool at_once;
    json answer;  // null: checked below
  };
  const std::string base = server_->url();
  // Order matters. update_game installs the build that repair_game then checks and play_game finds
  // installed, and set_install_dir goes last because it changes the folder the others use.
  const std::vector<Case> cases = {
      {"get_api_base", {}, true, ok(base)},
      {"get_install_dir", {}, true, ok(install_dir().string())},
      {"get_session", {}, true, ok(nullptr)},
      {"logout", {}, true, ok(nullptr)},  // the store cannot be reached: still null
      {"pause_patch", {}, true, err("No active download")},
      {"resume_patch", {}, true, err("No active download")},
      {"cancel_patch", {}, true, err("No active download")},
      {"login", {{"username", "ada"}, {"password", "pw"}}, false, err(kNoStore)},
      {"register",
       {{"username", "bo"}, {"password", "pw"}, {"displayName", "Bo"}, {"inviteCode", "x"}},
       false,
       err(kNoStore)},
      {"forgot_password", {{"email", "ada@example.test"}, {"extra", 1}}, false, ok(nullptr)},
      {"update_game", {{"channel", "live"}}, false, nullptr},
      {"repair_game", {{"channel", "live"}}, false, ok("Repaired to 0.0.1")},
      {"play_game", {}, false, err("Please log in before playing")},  // installed, but nobody signed in
      {"set_install_dir", {{"path", ""}}, true, ok(nullptr)},
  };
  std::vector<std::string_view> names;
  for (const Case& c : cases) names.push_back(c.cmd);
  ASSERT_THAT(names, testing::UnorderedElementsAreArray(command_names()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // A case given {} holds a null json, so it is sent as an empty object instead.
    Dispatched sent = dispatch(c.cmd, c.args.is_null() ? json::object() : c.args);
    EXPECT_TRUE(sent.handled);
    if (c.at_once) {
      EXPECT_TRUE(sent.answered_at_return);
    }
    json answer = sent.answer->wait();
    // The update's answer includes a download figure that is not fixed, so only its prefix is
    // checked.
    if (c.answer.is_null()) {
      ASSERT_TRUE(answer["ok"].is_string()) << answer;
      EXPECT_TRUE(answer["ok"].get<std::string>().starts_with("Installed 0.0.1 (downloaded ")) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // The empty path was stored as given; the rest of the settings kept.
  const ShellAppHandle handle(*app_);
  EXPECT_EQ(commands::load_settings(handle), (commands::LauncherSettings{base, "", "live"}));
  // The job's progress went out through the shell's emitter.
  const std::vector<json> sent = events();
  ASSERT_FALSE(sent.empty());
  // The first event is the update's fetch phase, since update_game is the first job to run.
  EXPECT_EQ(sent.front()["event"], "patch-progress");
  EXPECT_EQ(sent.front()["payload"]["phase"], "fetch");
}

// The settings bytes, their write time and the server's request count are taken first. If they are
// all unchanged afterwards, and there are no events and no install folder, no command body ran.
TEST_F(Dispatcher, ArgumentErrorsUseTheShellsTextsAndRunNoBody) {
  const std::string before = common::read_file_bytes(settings_file()).value();
  const auto written = fs::last_write_time(settings_file());
  const std::size_t requests = server_->request_count();

  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"set_install_dir", json::object(),
       "invalid args `path` for command `set_install_dir`: command set_install_dir missing required key path"},
      {"set_install_dir",
       {{"path", 5}},
       "invalid args `path` for command `set_install_dir`: invalid type: number, expected a string"},
      {"set_install_dir",
       {{"path", nullptr}},
       "invalid args `path` for command `set_install_dir`: invalid type: null, expected a string"},
      // Keys are taken in the listed order: the first bad one is named.
      {"login",
       {{"password", "pw"}},
       "invalid args `username` for command `login`: command login missing required key username"},
      {"register",
       {{"username", "u"}, {"password", true}},
       "invalid args `password` for command `register`: invalid type: boolean, expected a string"},
      {"register",
       {{"username", "u"}, {"password", "p"}, {"displayName", "D"}},
       "invalid args `inviteCode` for command `register`: command register missing required key inviteCode"},
      {"forgot_password",
       {{"Email", "a@b"}},
       "invalid args `email` for command `forgot_password`: command forgot_password missing required key email"},
      {"update_game",
       {{"channel", json::array()}},
       "invalid args `channel` for command `update_game`: invalid type: array, expected a string"},
      {"repair_game", json::object(),
       "invalid args `channel` for command `repair_game`: command repair_game missing required key channel"},
  };
  for (const Case& c : cases) {
    // The trace includes the args, because several cases share a command name.
    SCOPED_TRACE(c.cmd + c.args.dump());
    EXPECT_EQ(call(c.cmd, c.args), err(c.error));
  }
  EXPECT_EQ(common::read_file_bytes(settings_file()).value(), before);
  EXPECT_EQ(fs::last_write_time(settings_file()), written);
  EXPECT_EQ(server_->request_count(), requests);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(Dispatcher, NamesOutsideTheTableAreLeftUnanswered) {
  for (const char* name :
       {"Login", "LOGOUT", "get_session ", " get_session", "get_sessions", "get-session", "plugin:event|listen", ""}) {
    SCOPED_TRACE(name);
    // The arguments are valid for login, so any refusal comes from the name alone.
    Dispatched sent = dispatch(name, {{"username", "a"}, {"password", "b"}});
    EXPECT_FALSE(sent.handled);
    EXPECT_FALSE(sent.answered_at_return);
    // Released, not kept: dropping the last copy is what answers it.
    EXPECT_EQ(sent.answer->wait(), err(fmt::format("command {} ended without an answer", name)));
  }
  // No rejected name reached the API.
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(Dispatcher, PatchControlsActOnTheRunningJob) {
  // A control outside any job is installed as the active download, so the three commands act on it
  // directly.
  auto control = patch::DownloadControl::create();
  commands::set_active_download(control);
  EXPECT_EQ(call("pause_patch"), ok(nullptr));
  EXPECT_TRUE(control->paused());
  EXPECT_EQ(call("resume_patch"), ok(nullptr));
  EXPECT_FALSE(control->paused());
  EXPECT_EQ(call("pause_patch"), ok(nullptr));
  EXPECT_EQ(call("cancel_patch"), ok(nullptr));
  EXPECT_TRUE(control->cancelled());
  // Cancelling also clears the paused state set just before it.
  EXPECT_FALSE(control->paused());
  commands::set_active_download(nullptr);
  EXPECT_EQ(call("cancel_patch"), err("No active download"));
}

TEST_F(Dispatcher, LongCommandsRunSideBySideEachToItsOwnAnswer) {
  publish_live_build();
  // Hold the channel request so that both jobs are under way at once.
  devserver::Fault stall;
  stall.stall_before_head = true;
  // Stalling the channel lookup keeps the first update inside its job while the second is
  // dispatched.
  server_->set_fault("/api/launcher/channels/live", stall);
  Dispatched first = dispatch("update_game", {{"channel", "live"}});
  // Waiting for one stalled request, for up to 30 seconds, means the first job has reached the
  // server, and so holds the slot, before the second is sent.
  ASSERT_TRUE(server_->wait_for_stalled(1, std::chrono::seconds(30)));
  Dispatched second = dispatch("update_game", {{"channel", "live"}});
  EXPECT_TRUE(first.handled && second.handled);
  // The job refuses the second while the first holds the active-job slot.
  EXPECT_EQ(second.answer->wait(), err("An update or repair is already running"));
  // The faults are cleared before the release, so no later request to that path stalls again.
  server_->clear_faults();
  server_->release_stalls();
  json answer = first.answer->wait();
  ASSERT_TRUE(answer["ok"].is_string()) << answer;
  EXPECT_TRUE(answer["ok"].get<std::string>().starts_with("Installed 0.0.1")) << answer;
  // The callback writes under this mutex. Exactly one entry shows that the first request was
  // answered only once.
  std::lock_guard lock(first.answer->mutex);
  EXPECT_EQ(first.answer->answers.size(), 1u);
}

}  // namespace
}  // namespace zelkor::launcher
