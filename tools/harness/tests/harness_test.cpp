// The harness as a program: requests written to its standard input, answers
// and events read from its standard output, against the loopback devserver.
// Runs that sign in start the harness under a Secret Service of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/test_support/published_build.h"
#include "zelkor/test_support/test.h"

// The test's own environment, copied into each harness's environment except for the entries the
// constructor replaces.
extern char** environ;

namespace zelkor {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One harness process with its standard input and output on pipes.
class Harness {
 public:
  // Starts the harness binary with its standard input and output on pipes and HOME,
  // XDG_CONFIG_HOME and XDG_DATA_HOME under `home`. With `own_secret_service` the wrapper program
  // runs first with the binary as its argument. Without it, the session bus address names a path
  // where no bus listens.
  Harness(const fs::path& home, bool own_secret_service) {
    int in[2], out[2];
    // Close-on-exec keeps every pipe end out of the child except the two descriptors duplicated
    // onto standard input and output, which dup2 makes without that flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(), "HOME=" + home.string()};
    // Drops the three replaced entries, and the parent's session bus address unless the harness
    // brings its own, so the line below is the only bus address left.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("XDG_CONFIG_HOME=") && !entry.starts_with("XDG_DATA_HOME=") &&
          !entry.starts_with("HOME=") && (own_secret_service || !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")))
        env.push_back(entry);
    }
    if (!own_secret_service) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zelkor-test-bus");
    std::vector<char*> envp;
    // The pointers lead into the strings of `env`, which stay alive in this scope until
    // posix_spawn has returned.
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> args;
    // posix_spawn runs argv[0] as given, with no search of PATH, so the wrapper's path comes first
    // when it is used.
    if (own_secret_service) args.push_back(ZELKOR_WITH_SECRET_SERVICE);
    args.push_back(ZELKOR_HARNESS_BINARY);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the request pipe and the read end of the answer pipe.
    // Because the child's ends were closed above, closing `input_` gives the harness end of input,
    // and next() sees the end once the harness exits.
    input_ = ::fdopen(in[1], "w");
    output_ = ::fdopen(out[0], "r");
  }

  // Input is closed before the wait: the harness ends only once its standard input has closed, so
  // waiting first would never return.
  ~Harness() {
    close_input();
    if (pid_ > 0) wait();
    if (output_ != nullptr) std::fclose(output_);
  }

  // The flush hands the line over at once; left in the stdio buffer, the harness would never see
  // it and next() would block.
  void send_text(const std::string& line) {
    std::fputs((line + "\n").c_str(), input_);
    std::fflush(input_);
  }
  void send(const json& request) { send_text(request.dump()); }

  void close_input() {
    if (input_ != nullptr) std::fclose(input_);
    input_ = nullptr;
  }

  // The next output line, or null at the end of the output.
  json next() {
    char* line = nullptr;
    std::size_t size = 0;
    // The length includes the newline, which the JSON parser takes as trailing whitespace. A line
    // that is not JSON throws.
    ssize_t length = ::getline(&line, &size, output_);
    json value = length < 0 ? json() : json::parse(std::string(line, static_cast<std::size_t>(length)));
    std::free(line);
    return value;
  }

  // Lines up to and including the answer with this id.
  std::vector<json> until_answer(const json& id) {
    std::vector<json> lines;
    // Also stops at the end of the output, so a missing answer yields every line read, with no
    // answer last.
    for (json line = next(); !line.is_null(); line = next()) {
      lines.push_back(line);
      if (line.contains("id") && line["id"] == id) break;
    }
    return lines;
  }

  json call(const json& id, const std::string& cmd, const json& args = json::object()) {
    send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    std::vector<json> lines = until_answer(id);
    // Null when the harness wrote nothing more before its output ended.
    return lines.empty() ? json() : lines.back();
  }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // -1 when the harness did not exit normally, for example when killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* input_ = nullptr;
  std::FILE* output_ = nullptr;
};

class HarnessRun : public test_support::PublishedBuildTest {
 protected:
  void SetUp() override {
    PublishedBuildTest::SetUp();
    if (HasFatalFailure()) return;
    // The build to install: a small script and one 300000-byte file, so the update has enough data
    // to emit progress events before it answers.
    publish({{"game.sh", "#!/bin/sh\n"}, {"data/big.pak", std::string(300000, 'z')}}, fixed_chunks("0.0.1", 64 * 1024));

    const json settings = {{"apiBase", server_->url()}, {"installDir", (root_ / "game").string()}, {"channel", "live"}};
    ASSERT_OK(common::create_dirs(app_data()));
    ASSERT_OK(common::write_file(app_data() / "settings.json", settings.dump(2)));
  }

  // The same folder the harness derives from the XDG_CONFIG_HOME the constructor sets.
  fs::path app_data() const { return root_ / "home" / "config" / "gg.zelkor.launcher"; }
  fs::path home() const { return root_ / "home"; }
};

json ok(const json& id, json value) { return json{{"id", id}, {"ok", std::move(value)}}; }
json err(const json& id, std::string text) { return json{{"id", id}, {"err", std::move(text)}}; }

// Answers come in request order. The blank line gets no answer. The update answers last, after its
// events.
TEST_F(HarnessRun, AnswersEachLineInTurnAndEndsOnceEveryCommandHasAnswered) {
  Harness harness(home(), false);
  harness.send(json{{"id", 1}, {"cmd", "get_api_base"}});  // "args" may be left out
  harness.send(json{{"id", "two"}, {"cmd", "set_install_dir"}, {"args", {{"path", 7}}}});
  harness.send(json{{"id", json{{"n", 3}}}, {"cmd", "Get_api_base"}, {"args", json::object()}});
  harness.send_text("not json");
  harness.send(json{{"id", 5}, {"cmd", "logout"}, {"args", 1}});
  harness.send_text("");
  harness.send(json{{"id", 6}, {"cmd", "update_game"}, {"args", {{"channel", "live"}}}});
  // Closing input while the update still runs checks that the harness waits for every outstanding
  // answer before it exits.
  harness.close_input();  // before the update has answered

  EXPECT_EQ(harness.next(), ok(1, server_->url()));
  EXPECT_EQ(harness.next(),
            err("two", "invalid args `path` for command `set_install_dir`: invalid type: number, expected a string"));
  EXPECT_EQ(harness.next(), err(json{{"n", 3}}, "command Get_api_base not found"));
  EXPECT_EQ(harness.next(), err(nullptr, "invalid request: expected a JSON object"));
  EXPECT_EQ(harness.next(), err(5, "invalid request: \"args\" must be an object"));

  std::vector<json> rest = harness.until_answer(6);
  // At least one progress event comes before the answer.
  ASSERT_GE(rest.size(), 2u);
  const json& answer = rest.back();
  ASSERT_TRUE(answer["ok"].is_string()) << answer;
  EXPECT_TRUE(answer["ok"].get<std::string>().starts_with("Installed 0.0.1 (downloaded 0.")) << answer;
  rest.pop_back();
  for (const json& event : rest) {
    EXPECT_EQ(event["event"], "patch-progress") << event;
    EXPECT_TRUE(event["payload"].contains("fraction")) << event;
  }
  EXPECT_EQ(rest.front()["payload"]["phase"], "fetch");
  EXPECT_EQ(rest.back()["payload"]["phase"], "done");
  EXPECT_EQ(common::read_file_bytes(root_ / "game" / "data" / "big.pak").value(), std::string(300000, 'z'));

  EXPECT_EQ(harness.wait(), 0);
}

TEST_F(HarnessRun, SignsInKeepsTheSessionInTheCredentialStoreAndSignsOut) {
  Harness harness(home(), true);
  EXPECT_EQ(harness.call(1, "get_session"), ok(1, nullptr));
  EXPECT_EQ(harness.call(2, "login", {{"username", "ada"}, {"password", "pw"}}),
            ok(2, {{"displayName", "ada"}, {"username", "ada"}}));
  // Only the names cross; the tokens stay in the store.
  EXPECT_EQ(harness.call(3, "get_session"), ok(3, {{"displayName", "ada"}, {"username", "ada"}}));
  // The session is kept by the credential store that the harness was started with, not as a file
  // in the application data folder.
  EXPECT_FALSE(fs::exists(app_data() / "session.json"));
  EXPECT_EQ(harness.call(4, "logout"), ok(4, nullptr));
  EXPECT_EQ(harness.call(5, "get_session"), ok(5, nullptr));
  EXPECT_EQ(harness.call(6, "logout"), ok(6, nullptr));  // nothing left to remove: still null
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

}  // namespace
}  // namespace zelkor
