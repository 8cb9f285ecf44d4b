/*
 * Runs crash trials of the update job against a local dev server. Setup publishes three builds:
 * v1, an update v2 and a restructured v3. measure then times one healthy run of each kind,
 * recording its chunk requests, apply time and moves into place, which later trials use to aim
 * their kills. Each trial spawns the harness through HarnessProcess, sends one update request and
 * kills the process at a chosen point. It then runs the harness again to completion and checks the
 * install folder. Trials::run needs setup, then measure, then the trials in that order, and every
 * result lands in one CrashTrialReport.
 */
#include "crash_trials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support.h"
#include "zelkor/common/files.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/fixtures.h"
#include "zelkor/devserver/server.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install_state.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/verify.h"

// The parent's own environment, copied into each harness except for the names set here.
extern char** environ;

namespace zelkor::reliability {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for any healthy run; only turns a hang into a reported problem.
constexpr auto kPatience = 180s;

// Elapsed time as fractional milliseconds, so short phases are not rounded to zero.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One harness process running requests from its standard input, its
// standard output read line by line on a thread of its own.
class HarnessProcess {
 public:
  // `extra_env` entries ("NAME=value") come first and win over inherited ones.
  HarnessProcess(const fs::path& harness, const fs::path& home, std::vector<std::string> extra_env = {}) {
    // in carries requests to the child's stdin and out carries its stdout back. O_CLOEXEC keeps
    // the parent's ends out of the child, and the dup2 copies the child needs lose that flag. If a
    // pipe fails, pid_ stays -1 and started() reports false.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    // The application data folder follows XDG_CONFIG_HOME; the update needs no
    // credential store, so the session bus is out of reach.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(), "HOME=" + home.string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zelkor-crash-trials"};
    std::vector<std::string> names;
    // Each name keeps its '=' ("PATH="), so a longer name such as "PATHX=" is not taken for it.
    for (const std::string& entry : extra_env) names.push_back(entry.substr(0, entry.find('=') + 1));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Inherited entries are kept unless an extra entry or one of the four fixed names replaces
    // them, so each name appears once.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const bool replaced =
          std::any_of(names.begin(), names.end(), [&](const std::string& name) { return entry.starts_with(name); });
      if (!replaced && !entry.starts_with("XDG_CONFIG_HOME=") && !entry.starts_with("XDG_DATA_HOME=") &&
          !entry.starts_with("HOME=") && !entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        env.push_back(entry);
    }
    // envp points into env's strings, which must stay alive until posix_spawn has returned.
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = harness.string();
    char* argv[] = {program.data(), nullptr};
    // On failure pid_ is -1; the reader below still starts and, with out[1] closed, sees end of
    // file at once, so waits end instead of hanging.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Once the child's ends are closed here, the child alone holds the output's write end, so the
    // reader sees end of file as soon as the child exits.
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  // The child is killed first so its output closes and the reader thread can finish; joining
  // before that could wait on a live harness.
  ~HarnessProcess() {
    kill();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // Sends one request and closes standard input: the harness ends once it has answered.
  void request(const json& line) {
    const std::string text = line.dump() + "\n";
    // A short or failed write is not reported here; it shows up later as no answer within the
    // wait.
    const ssize_t n = ::write(input_, text.data(), text.size());
    (void)n;
    ::close(input_);
    input_ = -1;
  }

  // The answer line, or none when the time ran out or the output ended first.
  std::optional<json> wait_answer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Wakes on the answer or on end of output; a timeout or an output that ended without an answer
    // returns none.
    changed_.wait_for(lock, timeout, [this] { return answer_.has_value() || ended_; });
    return answer_;
  }

  // Waits until the harness has reported the phase; false when it ended or answered first.
  bool wait_phase(const std::string& phase, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Also stops on an answer or end of output, since the phase can no longer come; the result
    // says only whether it was seen.
    changed_.wait_for(lock, timeout, [&] { return seen_.contains(phase) || answer_ || ended_; });
    return seen_.contains(phase);
  }

  bool answered() {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }
  std::optional<json> answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  std::string last_phase() {
    std::lock_guard lock(mutex_);
    return last_phase_;
  }
  // When the phase was first reported, in ms after the request.
  std::optional<double> phase_ms(const std::string& phase) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(phase);
    if (it == seen_.end()) return std::nullopt;
    // Measured from mark_sent, or from construction if mark_sent was never called.
    return std::chrono::duration<double, std::milli>(it->second - sent_).count();
  }

  void mark_sent() {
    std::lock_guard lock(mutex_);
    sent_ = Clock::now();
  }

  void kill() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    // SIGKILL and waitpid reap the child; pid_ -1 then makes later kill and wait calls do nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Waits for a normal end; the exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A harness ended by a signal gives -1, the same as one never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void read_lines(int fd) {
    // The FILE takes over the descriptor, so the fclose below closes the pipe's read end.
    std::FILE* file = ::fdopen(fd, "r");
    char* line = nullptr;
    std::size_t size = 0;
    for (ssize_t length; (length = ::getline(&line, &size, file)) >= 0;) {
      // Lines that are not JSON become a discarded value, neither event nor answer, and only wake
      // the waiters.
      json value = json::parse(std::string(line, static_cast<std::size_t>(length)), nullptr, false);
      std::lock_guard lock(mutex_);
      // last_phase_ follows every event, while seen_ keeps the first time each phase was reported,
      // because emplace does not overwrite.
      if (value.is_object() && value.contains("event")) {
        const json& phase = value["payload"]["phase"];
        if (phase.is_string()) {
          last_phase_ = phase.get<std::string>();
          seen_.emplace(last_phase_, Clock::now());
        }
      } else if (value.is_object() && value.contains("id")) {
        answer_ = std::move(value);
      }
      changed_.notify_all();
    }
    std::free(line);
    std::fclose(file);
    // ended_ is set only after the last line, so waiters see every line before they see the end.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<json> answer_;
  std::map<std::string, Clock::time_point> seen_;
  // Reported as the phase of a trial killed before the job sent any event.
  std::string last_phase_ = "start-up";
  Clock::time_point sent_ = Clock::now();
  bool ended_ = false;
};

// The single request every run sends: update the live channel.
const json kUpdateRequest = {{"id", 1}, {"cmd", "update_game"}, {"args", {{"channel", "live"}}}};

struct Build {
  devserver::PublishedBuild published;
  std::string manifest_path;  // where the server serves its manifest
};

// The kinds of run, each from its own starting folder to its own build.
enum class Kind : std::size_t { install, update, restructure };
// Must equal the number of Kind values; run_trial picks a trial's kind as index % kKinds.
constexpr std::size_t kKinds = 3;
constexpr const char* kKindNames[kKinds] = {"install", "update", "restructure"};

struct Sources {
  std::vector<devserver::SourceFile> v1, v2, v3;
};

// The builds: v1; v2 keeps a third of v1's files, changes one chunk in
// another third, replaces the rest, drops one file and adds one; v3
// restructures v1: every pack is the first half of itself and the second half
// of the next pack (so files read chunks of files replaced before them),
// every fifth pack becomes a folder holding that content, and the movies
// folder becomes one file made of its two movies.
Sources make_sources(const CrashTrialOptions& options) {
  // With 12 files: packs 0, 3, 6 and 9 carry over to v2 unchanged, packs 1, 4, 7 and 10 get one
  // byte flipped, packs 2, 5 and 8 get new bytes, and pack 11 is dropped. Seeds are seed*1000 plus
  // an offset, so every run with the same options builds the same bytes.
  Sources s;
  s.v1.push_back({"game.exe", "#!/bin/sh\necho v1\n"});
  s.v2.push_back({"game.exe", "#!/bin/sh\necho v2\n"});
  s.v3.push_back({"game.exe", "#!/bin/sh\necho v3\n"});
  std::vector<std::string> packs;
  for (std::size_t k = 0; k < options.files; ++k) {
    const std::string path = fmt::format("data/pack{:02}.pak", k);
    std::string bytes = random_bytes(options.file_bytes, options.seed * 1000 + k);
    s.v1.push_back({path, bytes});
    packs.push_back(bytes);
    // The dropped pack is still in packs, so v3 reuses its content.
    if (k + 1 == options.files) continue;  // dropped
    // Flipping one byte mid-file changes only the chunk covering the middle, so v2 downloads that
    // one chunk for these files.
    if (k % 3 == 1) bytes[bytes.size() / 2] ^= 0x5A;
    if (k % 3 == 2) bytes = random_bytes(options.file_bytes, options.seed * 1000 + 500 + k);
    s.v2.push_back({path, bytes});
  }
  s.v2.push_back({"data/added.pak", random_bytes(options.file_bytes, options.seed * 1000 + 999)});
  // Two chunks each, so the combined movies file in v3 is four whole chunks reused from v1.
  const std::string intro = random_bytes(2 * options.chunk_size, options.seed * 1000 + 801);
  const std::string outro = random_bytes(2 * options.chunk_size, options.seed * 1000 + 802);
  s.v1.push_back({"movies/intro.bik", intro});
  s.v1.push_back({"movies/outro.bik", outro});

  // Halves on chunk boundaries, so whole chunks move.
  const std::size_t half = options.file_bytes / 2 / options.chunk_size * options.chunk_size;
  for (std::size_t k = 0; k < options.files; ++k) {
    // The last pack takes its second half from pack 0.
    const std::string& next = packs[(k + 1) % options.files];
    std::string path = fmt::format("data/pack{:02}.pak", k);
    // Packs 3 and 8 (and every k with k % 5 == 3) become folders, so a file of v1 must turn into a
    // folder of the same name.
    if (k % 5 == 3) path += "/main.pak";
    s.v3.push_back({path, packs[k].substr(0, half) + next.substr(half)});
  }
  // The movies folder of v1 becomes a single file named movies.
  s.v3.push_back({"movies", intro + outro});
  return s;
}

class Trials {
 public:
  explicit Trials(const CrashTrialOptions& options) : options_(options) {}

  common::Result<CrashTrialReport> run() {
    ZELKOR_TRY(setup());
    ZELKOR_TRY(measure());
    // A trial's problems are recorded and the loop goes on; only a failure in setup or measure
    // ends the run with an error.
    for (std::size_t i = 0; i < options_.trials; ++i) {
      CrashTrial trial = run_trial(i);
      tell(fmt::format(
          "trial {:3} {:11} {:36} killed in {:8} {}{}", i, trial.kind, trial.kill_point, trial.phase,
          trial.problems.empty() ? "sound" : "PROBLEMS: " + fmt::format("{}", fmt::join(trial.problems, "; ")),
          trial.first_answer.empty() ? "" : ", answered " + trial.first_answer));
      report_.trials.push_back(std::move(trial));
    }
    return report_;
  }

 private:
  void tell(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  // All three builds share one objects folder, so chunks with equal content are stored once.
  common::Status setup() {
    ZELKOR_TRY(common::create_dirs(options_.work / "content"));
    devserver::ServerOptions server_options;
    server_options.content_root = options_.work / "content";
    server_ = ZELKOR_TRY(devserver::Server::start(server_options));
    api_.emplace(devserver::AccountApi::install(*server_));

    const Sources sources = make_sources(options_);
    const std::vector<devserver::SourceFile>* files[] = {&sources.v1, &sources.v2, &sources.v3};
    Build* builds[] = {&v1_, &v2_, &v3_};
    for (int n = 1; n <= 3; ++n) {
      devserver::PublishOptions publish;
      publish.version = fmt::format("{}.0.0", n);
      publish.build_id = fmt::format("build-{}", n);
      publish.chunk_base_url = server_->url("/cdn/objects");
      publish.chunking = devserver::Chunking::fixed;
      publish.chunk_size = options_.chunk_size;
      Build build;
      build.published =
          ZELKOR_TRY(devserver::publish_files(*files[n - 1], publish, options_.work / "content" / "objects"));
      build.manifest_path = fmt::format("/builds/v{}.json", n);
      // substr(1) drops the leading slash; appending an absolute path would replace the content
      // folder instead of extending it.
      ZELKOR_TRY(devserver::write_manifest(build.published, options_.work / "content" / build.manifest_path.substr(1)));
      *builds[n - 1] = std::move(build);
    }
    return {};
  }

  fs::path trial_dir(std::size_t index) const { return options_.work / fmt::format("trial-{}", index); }
  fs::path template_dir() const { return options_.work / "installed-v1"; }
  static fs::path game_of(const fs::path& dir) { return dir / "game"; }

  // Settings, the install folder (an installed v1 for an update) and the save.
  common::Status prepare(const fs::path& dir, bool update) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    const fs::path app_data = dir / "home" / "config" / "gg.zelkor.launcher";
    ZELKOR_TRY(common::create_dirs(app_data));
    const json settings = {{"apiBase", server_->url()}, {"installDir", game_of(dir).string()}, {"channel", "live"}};
    ZELKOR_TRY(common::write_file(app_data / "settings.json", settings.dump(2)));
    if (update) {
      fs::copy(game_of(template_dir()), game_of(dir), fs::copy_options::recursive, ec);
      if (ec) return common::failf("copy the installed build: {}", ec.message());
    }
    ZELKOR_TRY(common::create_dirs(game_of(dir) / "saves"));
    // The save is written after the copy, so every trial holds the same save for check_install to
    // compare.
    ZELKOR_TRY(common::write_file(game_of(dir) / "saves/slot1.sav", save_bytes()));
    return {};
  }
  // Derived from the seed alone, so calling it again yields the bytes written by prepare.
  std::string save_bytes() const { return random_bytes(4096, options_.seed + 77); }

  void serve(const Build& build) {
    // Points the live channel at this build's version and manifest, which the next update then
    // installs.
    api_->set_channel("live", build.published.manifest.version, server_->url(build.manifest_path));
  }

  std::size_t chunk_requests() const {
    std::size_t n = 0;
    // Counts chunk downloads since the last clear_requests.
    for (const auto& request : server_->requests())
      if (request.path.ends_with(".zst")) ++n;
    return n;
  }

  // A healthy run from start to end, timed.
  common::Status measured_run(const fs::path& dir, double& whole, double& apply, std::size_t& chunks,
                              std::size_t& moves) {
    // Cleared so that the chunk count covers this run only.
    server_->clear_requests();
    // The kill shim counts the moves into place, where the kills before a move aim.
    const fs::path count = options_.work / "moves.count";
    std::error_code ignored;
    fs::remove(count, ignored);
    std::vector<std::string> env;
    // Without a shim no count file is written, and moves stays 0.
    if (!options_.kill_shim.empty()) env = shim_environment(fmt::format("ZELKOR_COUNT_MOVES={}", count.string()));
    HarnessProcess harness(options_.harness, dir / "home", env);
    if (!harness.started()) return common::fail("the harness did not start");
    const auto start = Clock::now();
    harness.mark_sent();
    harness.request(kUpdateRequest);
    auto answer = harness.wait_answer(kPatience);
    whole = ms_since(start);
    // A successful answer carries its text under "ok"; anything else means the healthy run failed
    // and measuring stops.
    if (!answer || !(*answer)["ok"].is_string()) {
      return common::failf("the measured run did not install: {}", answer ? answer->dump() : "no answer");
    }
    const auto fetch_at = harness.phase_ms("fetch");
    const auto apply_at = harness.phase_ms("apply");
    const auto done_at = harness.phase_ms("done");
    // Left at 0 when either phase was never reported.
    apply = apply_at && done_at ? *done_at - *apply_at : 0;
    // The job's own run: from its first event on, without the harness's start-up.
    if (fetch_at && done_at) whole = *done_at - *fetch_at;
    chunks = chunk_requests();
    // The harness has fully ended before the count file is read.
    harness.wait();
    moves = 0;
    // A missing file leaves 0, and text that is not a number gives 0.
    if (auto text = common::read_file_text(count)) moves = static_cast<std::size_t>(std::atol(text->c_str()));
    return {};
  }

  // The environment that preloads the kill shim with one setting of its own.
  std::vector<std::string> shim_environment(std::string setting) const {
    std::vector<std::string> env{"LD_PRELOAD=" + options_.kill_shim.string(), std::move(setting)};
    // The shim is loaded before a sanitizer's runtime, which it has none of.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Joined to existing options with ':': "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0"; with none set, only the new option is passed.
    env.push_back(fmt::format("ASAN_OPTIONS={}{}verify_asan_link_order=0", asan ? asan : "", asan ? ":" : ""));
    return env;
  }

  common::Status measure() {
    serve(v1_);
    // template_dir keeps the installed v1 afterwards, and prepare copies it for every update run.
    ZELKOR_TRY(prepare(template_dir(), false));
    ZELKOR_TRY(measured_run(template_dir(), report_.install_ms, report_.install_apply_ms, report_.install_chunks,
                            report_.install_moves));
    for (Kind kind : {Kind::update, Kind::restructure}) {
      serve(target_of(kind));
      // Both measured updates reuse one folder, removed after each.
      const fs::path dir = options_.work / "measure-update";
      ZELKOR_TRY(prepare(dir, true));
      if (kind == Kind::update) {
        ZELKOR_TRY(
            measured_run(dir, report_.update_ms, report_.update_apply_ms, report_.update_chunks, report_.update_moves));
      } else {
        ZELKOR_TRY(measured_run(dir, report_.restructure_ms, report_.restructure_apply_ms, report_.restructure_chunks,
                                report_.restructure_moves));
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    tell(fmt::format(
        "measured: install {:.0f} ms ({} chunk requests, apply {:.0f} ms, {} moves), update {:.0f} ms "
        "({} chunk requests, apply {:.0f} ms, {} moves), restructure {:.0f} ms ({} chunk requests, apply "
        "{:.0f} ms, {} moves)",
        report_.install_ms, report_.install_chunks, report_.install_apply_ms, report_.install_moves, report_.update_ms,
        report_.update_chunks, report_.update_apply_ms, report_.update_moves, report_.restructure_ms,
        report_.restructure_chunks, report_.restructure_apply_ms, report_.restructure_moves));
    return {};
  }

  const Build& target_of(Kind kind) const { return kind == Kind::install ? v1_ : kind == Kind::update ? v2_ : v3_; }

  // Where trial i's kill falls, as a fraction of its range: spread evenly
  // (golden-ratio steps) and shifted by the seed.
  double fraction(std::size_t i) const {
    // Example with i 0 and seed 40: 40 % 97 = 40, 0.618 + 40 * 0.0137 = 1.166, fmod leaves 0.166,
    // and 0.03 + 0.94 * 0.166 gives about 0.186. Every result lies between 0.03 and 0.97, so no
    // kill falls at the very start or end.
    const double golden = 0.6180339887498949;
    const double f =
        std::fmod(static_cast<double>(i + 1) * golden + static_cast<double>(options_.seed % 97) * 0.0137, 1.0);
    return 0.03 + 0.94 * f;
  }

  CrashTrial run_trial(std::size_t i) {
    CrashTrial trial;
    trial.index = i;
    // Kinds rotate: index 0 installs, 1 updates, 2 restructures, 3 installs again.
    const Kind kind = static_cast<Kind>(i % kKinds);
    const bool update = kind != Kind::install;
    trial.kind = kKindNames[static_cast<std::size_t>(kind)];
    const Build& target = target_of(kind);
    const fs::path dir = trial_dir(i);
    const auto problem = [&](std::string text) { trial.problems.push_back(std::move(text)); };

    serve(target);
    if (Status ready = prepare(dir, update); !ready) {
      problem("setup: " + ready.error().message());
      return trial;
    }

    // The first run, killed at the trial's point.
    {
      server_->clear_requests();
      const double f = fraction(i);
      // Kill points: after chunk requests, into the apply, into the job, before a move into place.
      const std::size_t point = (i / kKinds) % (options_.kill_shim.empty() ? 3 : 4);
      std::vector<std::string> env;
      if (point == 3) {
        const std::size_t moves = kind == Kind::install  ? report_.install_moves
                                  : kind == Kind::update ? report_.update_moves
                                                         : report_.restructure_moves;
        // At least move 1: with 13 moves and f 0.186, 2.42 rounds down to move 2.
        const std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(f * static_cast<double>(moves)));
        trial.kill_point = fmt::format("before move {} of {} into place", n, moves);
        env = shim_environment(fmt::format("ZELKOR_KILL_BEFORE_MOVE={}", n));
      }
      HarnessProcess harness(options_.harness, dir / "home", env);
      if (!harness.started()) {
        problem("the harness did not start");
        return trial;
      }
      const std::size_t chunks = kind == Kind::install  ? report_.install_chunks
                                 : kind == Kind::update ? report_.update_chunks
                                                        : report_.restructure_chunks;
      const double whole = kind == Kind::install  ? report_.install_ms
                           : kind == Kind::update ? report_.update_ms
                                                  : report_.restructure_ms;
      const double apply = kind == Kind::install  ? report_.install_apply_ms
                           : kind == Kind::update ? report_.update_apply_ms
                                                  : report_.restructure_apply_ms;
      const auto start = Clock::now();
      harness.mark_sent();
      harness.request(kUpdateRequest);
      switch (point) {
        case 0: {  // after N chunk requests
          // Polls the server every 200 us and stops at the n-th chunk request, at an answer or at
          // the time limit, whichever comes first.
          const std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(f * static_cast<double>(chunks)));
          trial.kill_point = fmt::format("after {} of {} chunk requests", n, chunks);
          while (chunk_requests() < n && !harness.answered() && Clock::now() - start < kPatience)
            std::this_thread::sleep_for(200us);
          break;
        }
        case 1: {  // a while into the apply
          const double delay = f * apply;
          trial.kill_point = fmt::format("{:.0f} ms into the apply", delay);
          // If the job answers before reporting "apply", there is no sleep and the kill follows at
          // once.
          if (harness.wait_phase("apply", kPatience))
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay));
          break;
        }
        case 2: {  // a while after the job's first event
          const double delay = f * whole;
          trial.kill_point = fmt::format("{:.0f} ms into the job", delay);
          if (harness.wait_phase("fetch", kPatience))
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay));
          break;
        }
        default:  // the harness kills itself before the chosen move
          // The wait ends when the self-killed harness's output closes, or on an answer if the
          // chosen move never came.
          harness.wait_answer(kPatience);
          break;
      }
      // Read once, so that the phase and the answer tell of the same moment.
      const std::optional<json> answer = harness.answer();
      // "finished" marks a run that answered before it could be killed.
      trial.phase = answer ? "finished" : harness.last_phase();
      if (answer) {
        trial.first_answer = answer->dump();
        // Against a healthy server a run that was not killed in time installs.
        if (!answer->contains("ok") || !(*answer)["ok"].is_string()) problem("first run: " + trial.first_answer);
      }
      harness.kill();
    }

    // Whatever the kill left, the records are whole or absent.
    const fs::path game = game_of(dir);
    // An absent state file passes here; only one that cannot be read back counts as torn.
    if (auto state = patch::read_install_state(game / patch::kInstallStateFileName); !state) {
      problem("state file after the kill: " + state.error().message());
    }
    if (common::is_existing_file(game / ".zelkor-manifest.json")) {
      auto text = common::read_file_text(game / ".zelkor-manifest.json");
      if (!text || !patch::Manifest::deserialize(*text)) problem("manifest copy after the kill does not parse");
    }

    // The second run, against the healthy server.
    {
      // No shim environment, so this run is never killed; if it does not start, the wait below
      // finds no answer and that is reported.
      HarnessProcess harness(options_.harness, dir / "home");
      harness.request(kUpdateRequest);
      auto answer = harness.wait_answer(kPatience);
      // The answer must name the target's version, so an answer naming an older build fails.
      const std::string expected = "Installed " + target.published.manifest.version + " (downloaded ";
      if (!answer || !(*answer)["ok"].is_string() || !(*answer)["ok"].get<std::string>().starts_with(expected)) {
        problem("second run: " + (answer ? answer->dump() : std::string("no answer")));
      }
      if (harness.wait() != 0) problem("the second harness did not end cleanly");
    }

    check_install(game, target.published.manifest, problem);
    // A trial with problems keeps its folder for inspection.
    if (trial.problems.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return trial;
  }

  template <class Problem>
  void check_install(const fs::path& game, const patch::Manifest& manifest, Problem&& problem) const {
    // Checks the files, then the install state, the manifest copy, the chunk store, stray files
    // and the save, gathering every problem.
    auto report = patch::verify_install(game, manifest);
    if (!report) {
      problem("verify: " + report.error().message());
    } else if (!report->ok) {
      problem(fmt::format("verify: missing {} mismatched {}", fmt::join(report->missing, ","),
                          fmt::join(report->mismatched, ",")));
    }
    auto state = patch::read_install_state(game / patch::kInstallStateFileName);
    if (!state || !*state) {
      problem("state file: " + (state ? std::string("absent") : state.error().message()));
    } else {
      // The state must name the manifest's channel, version and build id, plus the hash of its
      // serialized text.
      const patch::InstallState expected{manifest.channel, manifest.version, manifest.build_id,
                                         patch::hash_bytes(manifest.serialize())};
      if (**state != expected) problem("state file describes another build");
    }
    auto copy_text = common::read_file_text(game / ".zelkor-manifest.json");
    auto copy = copy_text ? patch::Manifest::deserialize(*copy_text) : common::Result<patch::Manifest>();
    if (!copy_text || !copy) {
      problem("manifest copy does not parse");
    } else if (*copy != manifest) {
      problem("manifest copy holds another build");
    }
    for (const std::string& bad : bad_store_objects(game / ".staging")) problem("stored chunk " + bad);
    // Nothing but the build and the save: no file of another build stays behind.
    std::set<std::string> expected = {"saves/slot1.sav"};
    for (const patch::ManifestFile& file : manifest.files) expected.insert(file.path);
    for (const std::string& path : regular_files(game)) {
      // Paths starting with '.' (the launcher's own records and staging) are skipped; any other
      // file outside the build and the save is left over from another build.
      if (!path.starts_with(".") && !expected.contains(path)) problem("a file of no build: " + path);
    }
    auto save = common::read_file_bytes(game / "saves/slot1.sav");
    if (!save || *save != save_bytes()) problem("the player's save file changed");
  }

  using Status = common::Status;

  // A reference: the caller's options must outlive this object, as they do within
  // run_crash_trials.
  const CrashTrialOptions& options_;
  std::unique_ptr<devserver::Server> server_;
  std::optional<devserver::AccountApi> api_;
  Build v1_, v2_, v3_;
  CrashTrialReport report_;
};

}  // namespace

std::size_t CrashTrialReport::failures() const {
  return static_cast<std::size_t>(
      std::count_if(trials.begin(), trials.end(), [](const CrashTrial& t) { return !t.problems.empty(); }));
}

std::size_t CrashTrialReport::killed_in(const std::string& phase) const {
  return static_cast<std::size_t>(
      std::count_if(trials.begin(), trials.end(), [&](const CrashTrial& t) { return t.phase == phase; }));
}

std::string CrashTrialReport::summary() const {
  std::map<std::string, std::size_t> phases;
  // std::map orders phases by name, so the summary reads like "12 trials, 12 sound, 0 with
  // problems; killed in: 4 apply, 5 download, 3 fetch".
  for (const CrashTrial& t : trials) ++phases[t.phase];
  std::string by_phase;
  for (const auto& [phase, n] : phases) by_phase += fmt::format("{}{} {}", by_phase.empty() ? "" : ", ", n, phase);
  return fmt::format("{} trials, {} sound, {} with problems; killed in: {}", trials.size(), trials.size() - failures(),
                     failures(), by_phase);
}

common::Result<CrashTrialReport> run_crash_trials(const CrashTrialOptions& options) {
  Trials trials(options);
  return trials.run();
}

}  // namespace zelkor::reliability
