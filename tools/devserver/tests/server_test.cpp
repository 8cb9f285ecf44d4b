/*
 * Tests the dev Server: static files under a content root, regex handlers, canned answers, default
 * headers, injected faults, stalls and shutdown. Helpers start a server with the given options and
 * send each request through a new http::Client. Each test configures the server first, then
 * fetches and compares status, body and headers. The stall tests run their clients on separate
 * threads and use wait_for_stalled to know the server is holding a request before they release or
 * stop it.
 */
#include "zelkor/devserver/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "zelkor/common/files.h"
#include "zelkor/common/http.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::devserver {
namespace {

namespace http = common::http;

// Records a start failure as a test failure and hands the started server to the caller.
std::unique_ptr<Server> start_server(ServerOptions options = {}) {
  auto server = Server::start(std::move(options));
  EXPECT_OK(server);
  return std::move(*server);
}

http::Request request(const std::string& url, http::Method method = http::Method::get) {
  http::Request r;
  r.method = method;
  r.url = url;
  return r;
}

// Returns the response whatever its status, so a 404 can be compared; only transport errors are
// recorded as failures.
http::Response fetch(const std::string& url, http::Method method = http::Method::get) {
  auto client = http::Client::create("devserver-test");
  auto response = client->send(request(url, method));
  EXPECT_OK(response) << url;
  return std::move(*response);
}

TEST(Devserver, ServesTheContentFolderUnderItsPrefixesAndAtAnyPath) {
  test_support::TempDir root;
  ASSERT_TRUE(common::create_dirs(root / "ab/cd"));
  ASSERT_TRUE(common::write_file(root / "ab/cd/abcd01.zst", "frame"));
  ASSERT_TRUE(common::create_dirs(root / "live"));
  ASSERT_TRUE(common::write_file(root / "live/manifest.json", "{}"));
  // Placed in the parent of the content root, so any traversal that escapes the root would serve
  // it and turn a 404 case into 200.
  ASSERT_TRUE(common::write_file(root.path().parent_path() / "outside.txt", "secret"));
  ServerOptions options;
  options.content_root = root.path();
  options.content_prefixes = {"/cdn", "/objects"};
  auto server = start_server(options);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Content is reachable under each prefix and at the bare path, and a query string is ignored. A
  // folder, a missing file, a literal .. and a percent-encoded .. all give 404 Not Found.
  const std::vector<Case> cases = {
      {"/cdn/ab/cd/abcd01.zst", 200, "frame"},
      {"/objects/ab/cd/abcd01.zst", 200, "frame"},
      {"/ab/cd/abcd01.zst", 200, "frame"},
      {"/live/manifest.json", 200, "{}"},
      {"/cdn/live/manifest.json?x=1", 200, "{}"},
      {"/cdn/ab/cd/missing.zst", 404, "Not Found"},
      {"/cdn/ab", 404, "Not Found"},
      {"/cdn/../outside.txt", 404, "Not Found"},
      {"/cdn/%2E%2E/outside.txt", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto response = fetch(server->url(c.path));
    EXPECT_EQ(response.status(), c.status) << c.path;
    EXPECT_EQ(response.bytes().value(), c.body) << c.path;
  }
  // The content type for a .json file is application/json.
  EXPECT_EQ(fetch(server->url("/live/manifest.json")).header("Content-Type"), "application/json");
  // The file lies outside the content root, so the test removes it itself.
  std::filesystem::remove(root.path().parent_path() / "outside.txt");
}

TEST(Devserver, CannedAnswersComeBeforeHandlersWhichSeeTheUndecodedPath) {
  auto server = start_server();
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  // Handlers get regex captures from the raw path, still percent-encoded; returning nullopt passes
  // the request on to the next matching handler.
  server->add_handler("GET", "/api/launcher/channels/([^/]+)",
                      [&](const RecordedRequest&, const std::vector<std::string>& captures) -> std::optional<Answer> {
                        std::lock_guard lock(seen_mutex);
                        seen.push_back(captures.at(0));
                        if (captures[0] == "declined") return std::nullopt;
                        return json_answer(200, R"({"channel":")" + percent_decode(captures[0]) + "\"}");
                      });
  // A method of * matches any method, so this handler catches what the first one declines or never
  // matched.
  server->add_handler("*", "/api/.*", [](const RecordedRequest& r, const std::vector<std::string>&) {
    return std::optional<Answer>(Answer{418, "fallback " + r.method, "text/plain", {}});
  });
  // A canned answer for the exact path is served before any handler runs, which is why canned
  // never appears in seen.
  server->set_answer("GET", "/api/launcher/channels/canned", Answer{200, "canned", "text/plain", {}});
  server->add_default_header("Access-Control-Allow-Origin", "*");

  auto slash = fetch(server->url("/api/launcher/channels/beta%2F2"));
  EXPECT_EQ(slash.text().value(), R"({"channel":"beta/2"})");
  // The default header is added to handler answers too.
  EXPECT_EQ(slash.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(fetch(server->url("/api/launcher/channels/declined")).text().value(), "fallback GET");
  EXPECT_EQ(fetch(server->url("/api/launcher/channels/canned")).text().value(), "canned");
  EXPECT_EQ(fetch(server->url("/api/news"), http::Method::post).text().value(), "fallback POST");
  EXPECT_EQ(seen, (std::vector<std::string>{"beta%2F2", "declined"}));
  // The recorded request also keeps the undecoded path.
  EXPECT_EQ(server->requests().at(0).path, "/api/launcher/channels/beta%2F2");
}

TEST(Devserver, FaultsChangeTheStatusAndTheBody) {
  auto server = start_server();
  server->set_answer("GET", "/o", Answer{200, "right bytes", "application/zstd", {}});
  // A fault that sets only a status replaces the answer's status and sends an empty body.
  Fault refuse;
  refuse.status = 503;
  server->set_fault("/o", refuse);
  auto refused = fetch(server->url("/o"));
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.bytes().value(), "");

  // A second fault on the same path replaces the first; this one keeps status 200, waits 20 ms and
  // swaps the body.
  Fault wrong_bytes;
  wrong_bytes.body = "not zstd";
  wrong_bytes.delay = std::chrono::milliseconds(20);
  server->set_fault("/o", wrong_bytes);
  auto wrong = fetch(server->url("/o"));
  EXPECT_EQ(wrong.status(), 200);
  EXPECT_EQ(wrong.bytes().value(), "not zstd");

  // Clearing faults brings back the canned answer unchanged.
  server->clear_faults();
  EXPECT_EQ(fetch(server->url("/o")).bytes().value(), "right bytes");
}

TEST(Devserver, AReleasedStallSendsTheRestOfTheBody) {
  auto server = start_server();
  server->set_answer("GET", "/s", Answer{200, "0123456789", "text/plain", {}});
  Fault stall;
  // The response is held after the first four body bytes until release_stalls.
  stall.stall_after = 4;
  server->set_fault("/s", stall);
  std::optional<std::string> body;
  std::thread reader([&] { body = fetch(server->url("/s")).bytes().value_or("failed"); });
  // Waits up to 30 s for the server to report one stalled request, so the release below cannot
  // come before the stall.
  ASSERT_TRUE(server->wait_for_stalled(1, std::chrono::seconds(30)));
  EXPECT_EQ(server->in_flight(), 1u);
  server->release_stalls();
  reader.join();
  EXPECT_EQ(body, "0123456789");
  // The server's side of the request ends just after the client has the body.
  for (int i = 0; i < 200 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->in_flight(), 0u);
}

TEST(Devserver, StoppingWakesStalledRequests) {
  auto server = start_server();
  server->set_answer("GET", "/before", Answer{200, "x", "text/plain", {}});
  server->set_answer("GET", "/after", Answer{200, "xyz", "text/plain", {}});
  Fault before;
  // One request stalls before any header is sent, the other after its first body byte.
  before.stall_before_head = true;
  Fault after;
  after.stall_after = 1;
  server->set_fault("/before", before);
  server->set_fault("/after", after);
  auto client = http::Client::create("devserver-test");
  std::vector<std::thread> threads;
  // Each thread writes its own element; vector<bool> packs elements into shared words, so
  // concurrent writes to neighbours would conflict.
  std::vector<int> failed(2, 0);  // one object per thread (not vector<bool>)
  const std::vector<std::string> paths = {"/before", "/after"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] {
      auto response = client->send(request(server->url(paths[i])));
      // A request counts as failed when it errors, is not 200, or its body cannot be read.
      failed[i] = !response || response->status() != 200 || !response->bytes() ? 1 : 0;
    });
  }
  // Both requests must be held before stop is called.
  ASSERT_TRUE(server->wait_for_stalled(2, std::chrono::seconds(30)));
  server->stop();  // returns although both requests are stalled
  for (auto& thread : threads) thread.join();
  // Stopping ends both stalled requests without a full answer, so each client sees a failure.
  EXPECT_EQ(failed, (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace zelkor::devserver
