// The real launcher under Xvfb (scripts/with-display; the sign-in needs a
// Secret Service too: scripts/with-secret-service). Tests of the window run
// the launcher's own start-up in this process with observers, driving the
// embedded page through the web view's script API from the main loop; tests
// of the program start the shipped binary itself.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zelkor/commands/progress.h"
#include "zelkor/common/files.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/fixtures.h"
#include "zelkor/devserver/server.h"
#include "zelkor/launcher/shell_handle.h"
#include "zelkor/launcher/startup.h"
#include "zelkor/platform/process.h"
#include "zelkor/shell/page_testing.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

extern char** environ;

namespace zelkor::launcher {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::in_page;

// A guard against waiting forever on something that never comes: generous,
// it only turns a hang into a failure that says what was awaited.
constexpr auto kPatience = 90s;

template <class Pred>
bool spin_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Small page helpers: the page is React, so a field is set through the
// input's own value setter and an input event.
constexpr std::string_view kPageHelpers = R"(
  const status = () => document.querySelector('.statusline span').textContent;
  const bar = () => document.querySelector('.progress > div').style.width;
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text);
  const fill = (id, value) => {
    const input = document.getElementById(id);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
)";

json page(WebKitWebView* view, const std::string& body) { return in_page(view, std::string(kPageHelpers) + body); }

// Waits until the body answers true.
bool page_until(WebKitWebView* view, const std::string& body) {
  return spin_until([&] { return page(view, body) == true; });
}

std::string settings_text_of(const fs::path& file) { return common::read_file_bytes(file).value_or("<none>"); }

// The environment of this process with some variables replaced.
std::vector<std::string> environment_with(const std::vector<std::string>& replaced) {
  std::vector<std::string> env = replaced;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const bool overridden = std::any_of(replaced.begin(), replaced.end(), [&](const std::string& r) {
      return entry.starts_with(r.substr(0, r.find('=') + 1));
    });
    if (!overridden) env.push_back(entry);
  }
  return env;
}

// The shipped program in a process group of its own, with standard error
// captured. This process is made the subreaper of the group, so that the web
// view's helper processes can be collected too: nothing is left behind.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
          std::string executable = ZELKOR_LAUNCHER_BINARY) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> argv_text = {std::move(executable)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(err[1]);
    err_ = err[0];
  }

  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    if (err_ >= 0) ::close(err_);
  }

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void terminate() { ::kill(pid_, SIGTERM); }

  // Waits for the program, then stops and collects what is left of its group.
  // The exit status, or 128 + the signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_at_ = std::chrono::steady_clock::now();
    ::kill(-pid_, SIGKILL);
    while (::waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string standard_error() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // When wait saw the program end.
  std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::chrono::steady_clock::time_point ended_at_;
};

// --- the window ----------------------------------------------------------------

TEST(LauncherWindow, OpensThePageAfterTheSettingsFileAndCarriesCommandsAndEvents) {
  test_support::TempDir temp;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1), 0);
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1), 0);
  const fs::path settings = temp / "config" / "gg.zelkor.launcher" / "settings.json";

  std::vector<std::pair<std::string, bool>> commands;  // name, settings file there when it came
  RunObservers observers;
  observers.before_command = [&](const shell::CommandRequest& request) {
    commands.emplace_back(request.cmd, common::is_existing_file(settings));
  };
  auto check = [&](shell::App& app) {
    GtkWindow* window = app.window("main");
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view)) == 1100; }));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);
    EXPECT_STREQ(gtk_window_get_title(window), "Zelkor Launcher");
    ASSERT_NE(gtk_window_get_icon(window), nullptr);

    // The page's start commands were answered: the API base it shows came
    // from get_api_base, and the session query ran after it.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    ASSERT_TRUE(page_until(view, "return document.body.textContent.includes('API: https://api.zelkor.gg');"));
    ASSERT_TRUE(page_until(view, "return document.body.textContent.includes('Not signed in');"));

    // An event from a worker thread reaches the page's progress listener; a
    // listener of the test's own beside it sees the payload as the record
    // writes it: members in their order, "…" as it is.
    ASSERT_EQ(page(view, R"(
      window.__zelkor.callbacks.set(9001, (e) => { window.rawProgress = JSON.stringify(e.payload); });
      return typeof await window.webkit.messageHandlers.zelkor.postMessage(
        { cmd: 'plugin:event|listen', args: { event: 'patch-progress', handler: 9001 } });)"),
              "number");
    const commands::PatchProgress progress{"download", "Downloading…", 256, 1024, 0.325};
    ASSERT_TRUE(spin_until([&] {
      std::thread([handle = ShellAppHandle(app), &progress] {
        commands::emit_progress(handle, progress.phase, progress.message, progress.bytes_done, progress.bytes_total,
                                progress.fraction);
      }).join();
      return page(view, "return status() === 'Downloading…';") == true;
    }));
    EXPECT_EQ(page(view, "return window.rawProgress;"),
              "{\"phase\":\"download\",\"message\":\"Downloading\u2026\",\"bytesDone\":256,\"bytesTotal\":1024,"
              "\"fraction\":0.325}");
    EXPECT_EQ(page(view, "return [bar(), document.querySelector('.statusline').textContent];"),
              (json{"25%", "Downloading…256 B / 1.0 KB"}));
  };
  observers.on_running = [&](shell::App& app) {
    check(app);
    app.exit(0);
  };

  EXPECT_EQ(run_observed(std::move(observers)), 0);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front().first, "get_api_base");
  for (const auto& [name, settings_there] : commands) EXPECT_TRUE(settings_there) << name;
  EXPECT_NE(settings_text_of(settings).find("\"apiBase\": \"https://api.zelkor.gg\""), std::string::npos);
}

// A page of another origin cannot reach the launcher's commands: neither an
// iframe inside the launcher's page nor a navigation of the page itself ever
// loads it, so its script never runs and no command of it is dispatched.
TEST(LauncherWindow, APageOfAnotherOriginNeverReachesTheCommands) {
  test_support::TempDir temp;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1), 0);
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1), 0);
  const fs::path settings = temp / "config" / "gg.zelkor.launcher" / "settings.json";

  devserver::ServerOptions options;
  options.content_root = temp / "content";
  fs::create_directories(options.content_root);
  auto server = devserver::Server::start(options);
  ASSERT_OK(server);
  const std::string hostile =
      "<script>window.webkit.messageHandlers.zelkor.postMessage("
      "{cmd: 'set_install_dir', args: {path: '/tmp/taken-over'}})</script>";
  for (const char* path : {"/frame.html", "/page.html"}) {
    (*server)->set_answer("GET", path, devserver::Answer{200, hostile, "text/html", {}});
  }

  std::vector<std::string> commands;
  RunObservers observers;
  observers.before_command = [&](const shell::CommandRequest& request) { commands.push_back(request.cmd); };
  observers.on_running = [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_TRUE(page_until(view, "return document.body.textContent.includes('Not signed in');"));
    page(view, fmt::format(R"(
      const frame = document.createElement('iframe');
      frame.src = '{0}';
      document.body.appendChild(frame);
      location.href = '{1}';
      return 1;)",
                           (*server)->url("/frame.html"), (*server)->url("/page.html")));
    // Give both loads every chance to happen, then look.
    for (int i = 0; i < 200; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_STREQ(webkit_web_view_get_uri(view), "zelkor://localhost/index.html");
    app.exit(0);
  };
  EXPECT_EQ(run_observed(std::move(observers)), 0);

  for (const auto& request : (*server)->requests()) EXPECT_EQ(request.path.find(".html"), std::string::npos);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "set_install_dir"), 0);
  EXPECT_EQ(settings_text_of(settings).find("taken-over"), std::string::npos);
}

// Signs in, installs with the default folder, watches the bar and the status
// line (pausing and resuming on the way), and signs out, against the loopback
// devserver with a small published build.
TEST(LauncherWindow, SignsInInstallsAndSignsOutAgainstTheDevserver) {
  test_support::TempDir temp;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1), 0);
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1), 0);

  devserver::ServerOptions options;
  options.content_root = temp / "content";
  ASSERT_TRUE(common::create_dirs(options.content_root));
  auto server = devserver::Server::start(options);
  ASSERT_OK(server);
  devserver::AccountApi::install(**server);

  // Two files: the first one's chunks are served, the second one's are held
  // until the test has seen the download under way.
  devserver::PublishOptions publish;
  publish.version = "0.0.1";
  publish.chunk_base_url = (*server)->url("/cdn/objects");
  publish.chunking = devserver::Chunking::fixed;
  publish.chunk_size = 64 * 1024;
  publish.launch_exe = "game.sh";
  auto noise = [](std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<char>(seed >> 24);
    }
    return bytes;
  };
  const std::string free_bytes = "#!/bin/sh\nexit 0\n" + noise(384 * 1024, 1);
  const std::string held_bytes = noise(128 * 1024, 2);
  auto build = devserver::publish_files({{"game.sh", free_bytes}, {"data/held.pak", held_bytes}}, publish,
                                        temp / "content" / "objects");
  ASSERT_OK(build);
  ASSERT_TRUE(devserver::write_manifest(*build, temp / "content" / "live" / "manifest.json"));
  std::set<std::string> held;
  for (const auto& chunk : build->manifest.files.at(1).chunks)
    held.insert("/cdn/objects/" + devserver::object_key(chunk.id));
  devserver::Fault stall;
  stall.stall_before_head = true;
  for (const std::string& path : held) (*server)->set_fault(path, stall);

  // The demo's settings: the API base of the devserver, the default folder.
  const fs::path app_data = temp / "config" / "gg.zelkor.launcher";
  const fs::path install = temp / "data" / "Zelkor" / "Game";
  ASSERT_TRUE(common::create_dirs(app_data));
  ASSERT_TRUE(common::write_file(
      app_data / "settings.json",
      json{{"apiBase", (*server)->url()}, {"installDir", install.string()}, {"channel", "live"}}.dump(2)));

  std::vector<std::string> statuses;
  auto drive = [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    ASSERT_TRUE(page_until(view, "return document.body.textContent.includes('API: " + (*server)->url() + "');"));
    // The page fetched the channel from the devserver itself.
    ASSERT_TRUE(page_until(view, "return document.body.textContent.includes('live → 0.0.1');"));

    page(view, "fill('username', 'ada'); fill('password', 'secret'); return 1;");
    ASSERT_TRUE(page_until(view, "return !button('Log in').disabled;"));
    page(view, "button('Log in').click(); return 1;");
    ASSERT_TRUE(page_until(view, "return status() === 'Logged in as ada';")) << page(view, "return status();");
    EXPECT_EQ(page(view, "return document.querySelector('.topbar .ok').textContent;"), "ada");

    page(view, "button('Install / Update').click(); return 1;");
    auto record = [&] {
      json now = page(view, "return status();");
      if (now.is_string() && (statuses.empty() || statuses.back() != now)) statuses.push_back(now);
    };
    // Under way: some bytes in, the rest held.
    ASSERT_TRUE(spin_until([&] {
      record();
      return page(view, "return status() === 'Downloading…' && bar() !== '0%' && bar() !== '100%';") == true;
    })) << json(statuses);
    // What assistive technology reads of it in the window's own engine: a progressbar whose value is the
    // bar's width, the status line a status region, the news panel (it scrolls) a Tab stop of its own.
    EXPECT_EQ(page(view, R"(
      const progress = document.querySelector('.progress');
      return [progress.getAttribute('role'), progress.getAttribute('aria-valuenow') + '%' === bar(),
              document.querySelector('.statusline span').getAttribute('role'),
              document.querySelector('section.panel').tabIndex];)"),
              (json{"progressbar", true, "status", 0}));
    ASSERT_TRUE(page_until(view, "return !!button('Pause');"));
    page(view, "button('Pause').click(); return 1;");
    ASSERT_TRUE(page_until(view, "return status() === 'Paused' && !!button('Resume');"));
    page(view, "button('Resume').click(); return 1;");
    ASSERT_TRUE(page_until(view, "return status() === 'Downloading…';"));

    (*server)->clear_faults();
    (*server)->release_stalls();
    ASSERT_TRUE(spin_until([&] {
      record();
      return page(view, "return status().startsWith('Installed 0.0.1');") == true;
    })) << json(statuses);
    EXPECT_EQ(page(view, "return bar();"), "100%");
    EXPECT_EQ(page(view, "return !!document.querySelector('.error');"), false);

    page(view, "button('Log out').click(); return 1;");
    ASSERT_TRUE(page_until(view, "return status() === 'Logged out';"));
    EXPECT_TRUE(page(view, "return document.body.textContent.includes('Not signed in');") == true);
  };
  RunObservers observers;
  observers.on_running = [&](shell::App& app) {
    drive(app);
    // Whatever happened, no transfer may stay held: the runtime waits for them.
    (*server)->clear_faults();
    (*server)->release_stalls();
    app.exit(0);
  };

  EXPECT_EQ(run_observed(std::move(observers)), 0);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Downloading…"), statuses.end()) << json(statuses);
  EXPECT_EQ(common::read_file_bytes(install / "data" / "held.pak").value_or(""), held_bytes);
  EXPECT_EQ(common::read_file_bytes(install / "game.sh").value_or(""), free_bytes);
}

// --- closing the window while a job runs ---------------------------------------

// One start of the launcher's window in a process of its own: the test
// program itself, running the disabled test below with the case named in
// ZELKOR_CLOSE_CASE. It ends as the shipped program does when its window
// closes (the process ends once the shell's loop has), so the parent can
// time it from outside.
constexpr std::string_view kCaseVariable = "ZELKOR_CLOSE_CASE";
constexpr std::string_view kRootVariable = "ZELKOR_CLOSE_ROOT";

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// The build each case publishes, as (path, bytes); the apply case lists one
// 1 MiB chunk of zeros in many files, so that its apply runs for a while.
std::vector<devserver::SourceFile> close_case_files(const std::string& which) {
  if (which == "recover")
    return {{"game.sh", "#!/bin/sh\nexit 0\n" + noise(200 * 1024, 7)}, {"data/b.pak", noise(96 * 1024, 8)}};
  if (which == "apply") return {{"game.sh", "#!/bin/sh\nexit 0\n"}, {"data/z0000.bin", std::string(1 << 20, '\0')}};
  return {{"game.sh", "#!/bin/sh\nexit 0\n" + noise(384 * 1024, 1)}, {"data/held.pak", noise(128 * 1024, 2)}};
}

constexpr std::size_t kApplyCaseFiles = 2048;

TEST(DISABLED_LauncherWindowClose, Child) {
  const char* which_text = std::getenv(std::string(kCaseVariable).c_str());
  const char* root_text = std::getenv(std::string(kRootVariable).c_str());
  ASSERT_TRUE(which_text != nullptr && root_text != nullptr);
  const std::string which = which_text;
  const fs::path root = root_text;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1), 0);
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1), 0);

  devserver::ServerOptions options;
  options.content_root = root / ("content-" + which);
  ASSERT_TRUE(common::create_dirs(options.content_root));
  auto server = devserver::Server::start(options);
  ASSERT_OK(server);
  devserver::AccountApi api = devserver::AccountApi::install(**server);
  const std::string channel_path = "/api/launcher/channels/live";

  devserver::PublishOptions publish;
  publish.version = which == "recover" ? "0.0.2" : "0.0.1";
  publish.chunk_base_url = (*server)->url("/cdn/objects");
  publish.chunking = devserver::Chunking::fixed;
  publish.chunk_size = which == "apply" ? 1 << 20 : 64 * 1024;
  publish.launch_exe = "game.sh";
  const std::vector<devserver::SourceFile> files = close_case_files(which);
  auto build = devserver::publish_files(files, publish, options.content_root / "objects");
  ASSERT_OK(build);
  if (which == "apply") {
    const patch::ManifestFile zeros = build->manifest.files.at(1);
    build->manifest.files.resize(1);
    for (std::size_t i = 0; i < kApplyCaseFiles; ++i) {
      patch::ManifestFile file = zeros;
      file.path = fmt::format("data/z{:04}.bin", i);
      build->manifest.files.push_back(std::move(file));
      build->manifest.install_bytes += zeros.size;
    }
    build->manifest.install_bytes -= zeros.size;
    build->manifest_text = build->manifest.serialize();
  }
  ASSERT_TRUE(devserver::write_manifest(*build, options.content_root / "live" / "manifest.json"));
  api.set_channel("live", publish.version, (*server)->url("/live/manifest.json"));
  if (which == "stalled_chunk") {
    devserver::Fault stall;
    stall.stall_before_head = true;
    for (const auto& chunk : build->manifest.files.at(1).chunks)
      (*server)->set_fault("/cdn/objects/" + devserver::object_key(chunk.id), stall);
  }

  const fs::path app_data = root / "config" / "gg.zelkor.launcher";
  const fs::path install = root / "data" / "Zelkor" / "Game";
  ASSERT_TRUE(common::create_dirs(app_data));
  ASSERT_TRUE(common::write_file(
      app_data / "settings.json",
      json{{"apiBase", (*server)->url()}, {"installDir", install.string()}, {"channel", "live"}}.dump(2)));

  const auto count_of = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& request : (*server)->requests()) n += request.path == path ? 1 : 0;
    return n;
  };
  const auto drive = [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    ASSERT_TRUE(page_until(view, "return document.body.textContent.includes('live → " + publish.version + "');"));
    ASSERT_TRUE(page_until(view, "return !!button('Install / Update') && !button('Install / Update').disabled;"));
    if (which == "hanging_channel") {
      devserver::Fault stall;
      stall.stall_before_head = true;
      (*server)->set_fault(channel_path, stall);
    }
    const std::size_t channel_requests = count_of(channel_path);
    page(view, "button('Install / Update').click(); return 1;");

    if (which == "recover") {
      ASSERT_TRUE(page_until(view, "return status().startsWith('Installed 0.0.2');")) << page(view, "return status();");
      for (const auto& file : files) EXPECT_EQ(common::read_file_bytes(install / file.path).value_or(""), file.bytes);
      app.exit(testing::Test::HasFailure() ? 1 : 0);
      return;
    }
    if (which == "stalled_chunk") {
      const std::string held = "/cdn/objects/" + devserver::object_key(build->manifest.files.at(1).chunks.at(0).id);
      ASSERT_TRUE(spin_until([&] { return count_of(held) > 0; }));
      ASSERT_TRUE(page_until(view, "return status() === 'Downloading…';")) << page(view, "return status();");
    } else if (which == "hanging_channel") {
      ASSERT_TRUE(spin_until([&] { return count_of(channel_path) > channel_requests; }));
      ASSERT_TRUE(page_until(view, "return status() === 'Fetching channel info…';")) << page(view, "return status();");
    } else {
      ASSERT_TRUE(page_until(view, "return status() === 'Applying files…';")) << page(view, "return status();");
    }
    // Closed as the player closes it; the time of the close goes to the parent.
    ASSERT_TRUE(common::write_file(root / "closed-at", std::to_string(monotonic_ns())));
    gtk_window_close(app.window("main"));
  };
  RunObservers observers;
  observers.on_running = [&](shell::App& app) {
    drive(app);
    if (testing::Test::HasFailure()) app.exit(3);
  };
  // As the shipped program: the process ends once the shell's loop has.
  observers.on_loop_end = [](int code) {
    std::fflush(stdout);
    platform::end_process_now(testing::Test::HasFailure() ? 3 : code);
  };
  run_observed(std::move(observers));
  ADD_FAILURE() << "the process outlived its window";
}

// Closing the window ends the process at once while a chunk transfer is
// stalled, while the channel request gets no answer, and while the apply
// runs; the next start then installs a new build over what was left.
TEST(LauncherWindow, ClosingTheWindowEndsTheProcessWhateverRunsAndTheNextStartRecovers) {
  test_support::TempDir temp;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto start = [&](const std::string& which, const fs::path& root) {
    return std::make_unique<Program>(
        std::vector<std::string>{"--gtest_also_run_disabled_tests",
                                 "--gtest_filter=DISABLED_LauncherWindowClose.Child"},
        environment_with({std::string(kCaseVariable) + "=" + which, std::string(kRootVariable) + "=" + root.string()}),
        self);
  };
  for (const std::string which : {"stalled_chunk", "hanging_channel", "apply"}) {
    SCOPED_TRACE(which);
    const fs::path root = temp / which;
    ASSERT_TRUE(common::create_dirs(root));
    auto program = start(which, root);
    const int code = program->wait();
    const std::int64_t ended =
        std::chrono::duration_cast<std::chrono::nanoseconds>(program->ended_at().time_since_epoch()).count();
    ASSERT_EQ(code, 0) << program->standard_error();
    const auto closed = common::read_file_bytes(root / "closed-at");
    ASSERT_TRUE(closed);
    const double seconds = static_cast<double>(ended - std::stoll(*closed)) / 1e9;
    std::printf("window closed while %s: the process ended %.3f s after the close\n", which.c_str(), seconds);
    std::fflush(stdout);
    EXPECT_LT(seconds, 10.0);

    auto next = start("recover", root);
    EXPECT_EQ(next->wait(), 0) << next->standard_error();
  }
}

// --- the shipped program --------------------------------------------------------

TEST(LauncherProgram, StartsAndWritesTheSettingsFile) {
  test_support::TempDir temp;
  const fs::path settings = temp / "config" / "gg.zelkor.launcher" / "settings.json";
  Program program({"--arguments", "are-ignored"}, environment_with({"XDG_CONFIG_HOME=" + (temp / "config").string(),
                                                                    "XDG_DATA_HOME=" + (temp / "data").string()}));
  ASSERT_TRUE(spin_until([&] { return common::is_existing_file(settings) || !program.running(); }));
  ASSERT_TRUE(program.running()) << program.standard_error();
  EXPECT_NE(settings_text_of(settings).find("\"apiBase\": \"https://api.zelkor.gg\""), std::string::npos);
  program.terminate();
  EXPECT_EQ(program.wait(), 128 + SIGTERM);
}

TEST(LauncherProgram, EndsWithTheSetupErrorWhenTheDataFolderCannotBeMade) {
  test_support::TempDir temp;
  ASSERT_TRUE(common::write_file(temp / "file", "a regular file"));
  Program program({"--ignored"}, environment_with({"XDG_CONFIG_HOME=" + (temp / "file" / "below").string()}));
  EXPECT_EQ(program.wait(), kFatalExitCode);
  const std::string text = program.standard_error();
  EXPECT_NE(text.find("error while running the application: setup step failed: Not a directory (os error 20)"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(temp / "file" / "below"));
}

}  // namespace
}  // namespace zelkor::launcher
