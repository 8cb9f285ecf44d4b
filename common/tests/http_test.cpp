/*
 * Tests the HTTP client against a loopback development server that records every request it
 * receives and can be told to cut, trickle or stall its answers. Each test starts its own server,
 * sets answers by method and path, and sends through a Client. It then checks both the Response
 * (status, body, headers) and what the server saw (headers, body, connection ids). Failures are
 * compared by exact message text, which names the kind of failure and, for most kinds, the URL.
 * Later tests drive fetch on a Runtime to check stop requests and teardown. The last ones check
 * the pure helpers for redirect judgement, URL normal form, status text and path encoding.
 */
#include "zelkor/common/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_url_internal.h"
#include "zelkor/common/runtime.h"
#include "zelkor/devserver/server.h"

namespace zelkor::common::http {
namespace {

using devserver::Answer;
using devserver::Fault;
using devserver::Server;

// Starts a fresh loopback server on its own port and records a failed start with the server's
// message. EXPECT is used because gtest's ASSERT macros only work in functions returning void.
std::unique_ptr<Server> start_server() {
  auto server = Server::start();
  EXPECT_TRUE(server) << server.error().message();
  return std::move(*server);
}

// The default agent is for tests that do not check the header; tests that check User-Agent pass
// their own.
Client make_client(std::string user_agent = "zelkor-test/0.1") {
  auto client = Client::create(std::move(user_agent));
  EXPECT_TRUE(client) << client.error().message();
  return std::move(*client);
}

// Only the URL is set, so method, body, token, bounds and redirect policy keep Request's defaults;
// the tests rely on the default method being GET.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// truncate_after ends the answer early. The cut-body test shows that, with 100 set on a 1000-byte
// body, the head still arrives whole.
Fault truncated_after(std::size_t bytes) {
  Fault fault;
  fault.truncate_after = bytes;
  return fault;
}

// The server holds the request without answering until release_stalls or clear_faults.
// wait_for_stalled can count how many requests are held.
Fault stalled_before_head() {
  Fault fault;
  fault.stall_before_head = true;
  return fault;
}

// Sends the head and this many body bytes, then holds the rest.
Fault stalled_after(std::size_t bytes) {
  Fault fault;
  fault.stall_after = bytes;
  return fault;
}

TEST(HttpClient, GetSendsUserAgentBearerAndNothingElseOfItsOwn) {
  auto server = start_server();
  // Answer fields in order are status, body, content type and extra headers.
  server->set_answer("GET", "/api/x", Answer{200, "hello", "text/plain", {}});
  const Client client = make_client("zelkor-patch/0.1");

  Request request = get(server->url("/api/x?q=1"));
  request.bearer_token = "tok-123";
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->text().value(), "hello");
  EXPECT_EQ(response->header("content-type"), "text/plain");

  const auto received = server->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  // The target keeps the query string exactly as given in the URL.
  EXPECT_EQ(received[0].target, "/api/x?q=1");
  EXPECT_EQ(received[0].header("User-Agent"), "zelkor-patch/0.1");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer tok-123");
  // A GET without a body must carry no Content-Type.
  EXPECT_EQ(received[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(received[0].header("Accept-Encoding"), std::nullopt);  // bodies arrive as published
  // The server records a missing body as an empty string.
  EXPECT_EQ(received[0].body, "");
}

TEST(HttpClient, PostSendsTheBodyBytesWithItsContentType) {
  auto server = start_server();
  server->set_answer("POST", "/api/auth/login", devserver::json_answer(200, R"({"ok":true})"));
  const Client client = make_client();
  // The body holds JSON escapes and quotes, so any re-encoding on the way would change the bytes
  // compared below.
  const std::string body = R"({"password":"p\u00e9 \"q\"","username":"ann"})";

  auto response = client.send(json_post(server->url("/api/auth/login"), body));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->json().value(), nlohmann::json({{"ok", true}}));

  // Without a body: no form content type slips in.
  Request empty = get(server->url("/api/auth/login"));
  // This is a POST with no body, made by changing the method of a plain GET request.
  empty.method = Method::post;
  ASSERT_TRUE(client.send(empty));

  const auto received = server->requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/api/auth/login");
  EXPECT_EQ(received[0].body, body);
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  // Content-Length counts the bytes of the body string, escapes left as written.
  EXPECT_EQ(received[0].header("Content-Length"), std::to_string(body.size()));
  // No Expect header, so the body goes out with the head and is not held back for a server
  // confirmation.
  EXPECT_EQ(received[0].header("Expect"), std::nullopt);
  EXPECT_EQ(received[1].body, "");
  EXPECT_EQ(received[1].header("Content-Type"), std::nullopt);
  // An empty POST still states Content-Length 0.
  EXPECT_EQ(received[1].header("Content-Length"), "0");
}

TEST(HttpClient, AnyStatusIsAnAnswerWithItsBody) {
  auto server = start_server();
  const Client client = make_client();
  // Error statuses are answers, not failures of send.
  for (int status : {201, 204, 401, 404, 500, 503}) {
    // 204 is given no body; the others share one JSON error body.
    const std::string body = status == 204 ? "" : R"({"error":"no"})";
    server->set_answer("GET", "/s", devserver::json_answer(status, body));
    auto response = client.send(get(server->url("/s")));
    ASSERT_TRUE(response) << status << ": " << response.error().message();
    EXPECT_EQ(response->status(), status);
    // is_success is true for 201 and 204 here and false for every 4xx and 5xx in the list.
    EXPECT_EQ(response->is_success(), status < 300);
    EXPECT_EQ(response->bytes().value(), body);
  }
}

TEST(HttpClient, FollowsRedirectsToTheFinalAnswer) {
  auto server = start_server();
  server->set_answer("GET", "/old", Answer{302, "", "text/plain", {{"Location", "/new"}}});
  server->set_answer("GET", "/new", Answer{200, "moved here", "text/plain", {}});
  auto response = make_client().send(get(server->url("/old")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->text().value(), "moved here");
  // url() stays the requested address, not the one the redirect led to.
  EXPECT_EQ(response->url(), server->url("/old"));
  EXPECT_EQ(response->header("Location"), std::nullopt);  // the redirect's own headers are gone
}

TEST(HttpClient, ConnectionRefusedIsASendingError) {
  std::string url;
  {
    // Starting and then destroying a server yields a port that refuses connections.
    auto server = start_server();
    url = server->url("/x");
  }  // the port is closed now
  auto response = make_client().send(get(url));
  ASSERT_FALSE(response);
  // The message has a fixed text plus the URL, while libcurl's own text sits in cause().
  EXPECT_EQ(response.error().message(), "error sending request for url (" + url + ")");
  EXPECT_NE(response.error().cause(), nullptr);  // libcurl's text, for diagnostics
}

TEST(HttpClient, RequestsThatCannotBeBuiltAreBuilderErrors) {
  const Client client = make_client();
  struct Case {
    Request request;
    std::string message;
  };
  // A CR LF inside the token would add a header line, so send must refuse the request.
  Request bad_token = get("http://127.0.0.1:1/x");
  bad_token.bearer_token = "a\r\nX-Injected: 1";
  // A GET that carries a body is refused before anything is sent.
  Request get_with_body = get("http://127.0.0.1:1/x");
  get_with_body.body = "{}";
  // Unparseable URLs and bad header values give a bare "builder error". A parsed URL with a
  // refused scheme, or a GET with a body, names the URL.
  const std::vector<Case> cases = {
      {get(""), "builder error"},
      {get("not a url"), "builder error"},
      {get("http://"), "builder error"},
      {get("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)"},
      {get("gopher://127.0.0.1/x"), "builder error for url (gopher://127.0.0.1/x)"},
      {bad_token, "builder error"},
      {get_with_body, "builder error for url (http://127.0.0.1:1/x)"},
  };
  for (const auto& c : cases) {
    auto response = client.send(c.request);
    ASSERT_FALSE(response) << c.request.url;
    EXPECT_EQ(response.error().message(), c.message) << c.request.url;
  }
  // The same check on header text applies to the user agent when the Client is created.
  EXPECT_EQ(Client::create("agent\nX: y").error().message(), "builder error");
}

TEST(HttpClient, RedirectsThatCannotBeFollowedAreRedirectErrors) {
  auto server = start_server();
  // A redirect to itself never ends and must stop with an error, not hang.
  server->set_answer("GET", "/loop", Answer{302, "", "text/plain", {{"Location", "/loop"}}});
  // A redirect to a scheme other than http or https is refused.
  server->set_answer("GET", "/ftp", Answer{301, "", "text/plain", {{"Location", "ftp://127.0.0.1/file"}}});
  const Client client = make_client();
  for (const char* path : {"/loop", "/ftp"}) {
    auto response = client.send(get(server->url(path)));
    ASSERT_FALSE(response) << path;
    // The message names the URL first requested, not the Location.
    EXPECT_EQ(response.error().message(), "error following redirect for url (" + server->url(path) + ")");
  }
}

TEST(HttpClient, ABodyCutShortIsABodyErrorAfterTheHead) {
  auto server = start_server();
  server->set_answer("GET", "/cut", Answer{200, std::string(1000, 'x'), "application/json", {}});
  // The server sends 100 bytes of the 1000-byte body and then closes.
  server->set_fault("/cut", truncated_after(100));
  auto response = make_client().send(get(server->url("/cut")));
  ASSERT_TRUE(response) << response.error().message();  // the head arrived whole
  EXPECT_EQ(response->status(), 200);
  const std::string expected = "request or response body error for url (" + server->url("/cut") + ")";
  // Each of the three body accessors reports the same body error, so a caller sees it whichever
  // one it uses first.
  EXPECT_EQ(response->bytes().error().message(), expected);
  EXPECT_EQ(response->text().error().message(), expected);
  EXPECT_EQ(response->json().error().message(), expected);
}

TEST(HttpClient, ABodyThatIsNotJsonIsADecodingErrorWithoutAddress) {
  auto server = start_server();
  const Client client = make_client();
  // The last: JSON in Latin-1 (a display name with an e acute), not UTF-8.
  for (std::string body : {"not json", "", "{\"a\":1} x", "\xEF\xBB\xBF{}", "{\"displayName\":\"Ren\xE9\"}"}) {
    server->set_answer("GET", "/j", Answer{200, body, "application/json", {}});
    auto response = client.send(get(server->url("/j")));
    ASSERT_TRUE(response);
    auto value = response->json();
    ASSERT_FALSE(value) << body;
    // Unlike body errors, decoding errors carry no URL.
    EXPECT_EQ(value.error().message(), "error decoding response body") << body;
    EXPECT_EQ(response->bytes().value(), body);  // the bytes stay readable
  }
}

TEST(HttpClient, TheBodyBoundRefusesALongerBody) {
  auto server = start_server();
  server->set_answer("GET", "/b", Answer{200, std::string(64, 'z'), "application/octet-stream", {}});
  const Client client = make_client();
  Request request = get(server->url("/b"));

  // The bound is inclusive, so a 64-byte body passes a bound of 64.
  request.max_body_bytes = 64;
  auto exact = client.send(request);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes().value().size(), 64u);

  // One byte under the body size is enough to fail. The head is still delivered, so send succeeds
  // and only the body reports the error.
  request.max_body_bytes = 63;
  auto longer = client.send(request);
  ASSERT_TRUE(longer) << longer.error().message();
  EXPECT_EQ(longer->status(), 200);
  EXPECT_EQ(longer->bytes().error().message(), "request or response body error for url (" + server->url("/b") + ")");
}

TEST(HttpClient, ABodyTakenInPiecesArrivesInOrderWithinItsBound) {
  auto server = start_server();
  std::string body(300 * 1024, '\0');
  // Each byte depends on its position, so a dropped, repeated or reordered piece changes the
  // result compared below.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  server->set_answer("GET", "/p", Answer{200, body, "application/octet-stream", {}});
  Fault pieces;
  pieces.trickle_bytes = 10'000;  // many pieces, none on a boundary of libcurl's
  server->set_fault("/p", pieces);
  server->set_answer("GET", "/404", Answer{404, "no such chunk", "text/plain", {}});
  const Client client = make_client();

  struct Case {
    std::string path;
    std::optional<std::uint64_t> bound;
    std::uint16_t status;
    std::string taken;  // what the pieces add up to
    bool body_error;
  };
  // Each case gives a path, a bound, the expected status, the full text the pieces should make and
  // whether the body fails.
  const Case cases[] = {
      {"/p", std::nullopt, 200, body, false},
      {"/p", body.size(), 200, body, false},
      // A body beyond the bound is never handed on past it.
      {"/p", 100'000, 200, body.substr(0, 100'000), true},
      // An error answer's body is handed on like any other.
      {"/404", std::nullopt, 404, "no such chunk", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path + " bound " + std::to_string(test.bound.value_or(0)));
    std::string taken;
    std::size_t calls = 0;
    Request request = get(server->url(test.path));
    request.max_body_bytes = test.bound;
    // The hint is the full body size even for the short 404 body and the bounded case; the results
    // show it is not a limit.
    request.body_size_hint = body.size();
    // With a piece callback set, body bytes go to the callback as they arrive instead of into the
    // response.
    request.on_body_piece = [&](std::string_view piece) {
      ++calls;
      taken.append(piece);
    };
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), test.status);
    EXPECT_EQ(response->bytes().has_value(), !test.body_error);
    if (test.body_error) {
      // Only a prefix no longer than the bound may reach the callback, and it must match the start
      // of the body.
      EXPECT_LE(taken.size(), *test.bound);
      EXPECT_EQ(taken, test.taken.substr(0, taken.size()));
    } else {
      // The response keeps nothing once the pieces have been handed to the callback.
      EXPECT_EQ(response->bytes().value(), "");  // nothing kept
      EXPECT_EQ(taken, test.taken);
      if (test.path == "/p") {
        // With a 10,000-byte trickle over 300 KiB, a single call would mean the body was gathered
        // rather than streamed.
        EXPECT_GT(calls, 1u);
      }
    }
  }
}

TEST(HttpClient, TheStallLimitEndsATransferThatGetsNoBytes) {
  auto server = start_server();
  server->set_answer("GET", "/head", Answer{200, "abcdef", "text/plain", {}});
  server->set_answer("GET", "/body", Answer{200, "abcdef", "text/plain", {}});
  server->set_fault("/head", stalled_before_head());
  server->set_fault("/body", stalled_after(2));
  const Client client = make_client();

  Request before_head = get(server->url("/head"));
  // The head never comes, so after one second without bytes send itself fails with a sending
  // error.
  before_head.stall_limit = std::chrono::seconds(1);
  auto no_head = client.send(before_head);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().message(), "error sending request for url (" + server->url("/head") + ")");

  // The head and the first bytes must arrive within the limit; a slow
  // (sanitized, loaded) server needs a margin for that.
  Request mid_body = get(server->url("/body"));
  // The head and 2 body bytes arrive, then nothing. The stall limit ends the transfer after the
  // head, so only the body fails.
  mid_body.stall_limit = std::chrono::seconds(3);
  auto stalled = client.send(mid_body);
  ASSERT_TRUE(stalled) << stalled.error().message();
  EXPECT_EQ(stalled->bytes().error().message(),
            "request or response body error for url (" + server->url("/body") + ")");
  // Held requests are freed so the server can shut down without waiting on them.
  server->release_stalls();
}

TEST(HttpClient, OneClientCarriesTwelveTransfersAtOnceAndReusesItsConnections) {
  auto server = start_server();
  server->set_answer("GET", "/chunk", Answer{200, "payload", "application/zstd", {}});
  // Holding every request before its head keeps all twelve transfers open at once on the server.
  server->set_fault("/chunk", stalled_before_head());
  const Client client = make_client("zelkor-patch/0.1");
  constexpr std::size_t kTransfers = 12;

  auto round = [&] {
    std::vector<std::thread> threads;
    std::vector<int> statuses(kTransfers, 0);
    for (std::size_t i = 0; i < kTransfers; ++i) {
      // Each thread takes its own copy of the client, captured by value.
      threads.emplace_back([&, i, shared = client] {  // copies share the connection cache
        auto response = shared.send(get(server->url("/chunk")));
        // A status is recorded only when both the response and its body succeed, so any failure
        // leaves 0 and breaks the comparison below.
        if (response && response->bytes()) statuses[i] = response->status();
      });
    }
    // Every transfer is held at the server until all of them have arrived.
    EXPECT_TRUE(server->wait_for_stalled(kTransfers, std::chrono::seconds(60)));
    server->release_stalls();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(statuses, std::vector<int>(kTransfers, 200));
  };
  // The connections that carried requests (the listener's own count of
  // accepted sockets may include ones that never carried a request).
  auto carriers = [&] {
    std::set<std::uint64_t> ids;
    for (const auto& request : server->requests()) ids.insert(request.connection);
    return ids.size();
  };
  round();
  // All twelve were in flight together, each on its own connection.
  EXPECT_EQ(server->max_in_flight(), kTransfers);
  EXPECT_EQ(carriers(), kTransfers);
  round();
  // 24 requests in all, but the connection ids stay the same twelve.
  EXPECT_EQ(server->request_count(), 2 * kTransfers);
  EXPECT_EQ(carriers(), kTransfers);  // the second round rode the first round's connections
}

TEST(HttpClient, SequentialRequestsShareAConnectionAndTwoClientsUseTwo) {
  auto server = start_server();
  server->set_answer("GET", "/a", Answer{200, "a", "text/plain", {}});
  const Client first = make_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.send(get(server->url("/a"))));
  const Client second = make_client();
  ASSERT_TRUE(second.send(get(server->url("/a"))));

  const auto received = server->requests();
  ASSERT_EQ(received.size(), 4u);
  // Three requests in a row from one client go over the same connection.
  EXPECT_EQ(received[1].connection, received[0].connection);
  EXPECT_EQ(received[2].connection, received[0].connection);
  EXPECT_NE(received[3].connection, received[0].connection);
  // One connection per client: the first client's three requests share one, and the second client
  // opens its own.
  EXPECT_EQ(server->connection_count(), 2u);
}

// A request of the account API follows no redirect to another origin; any
// request may follow one within its origin or (content) to another host.
// The foreign host never sees the request, its body or its token.
TEST(HttpClient, RedirectsToAnotherOriginAreRefusedWhereTheRequestAsksForIt) {
  auto origin = start_server();
  auto foreign = start_server();
  origin->set_answer("POST", "/here", Answer{200, "here", "text/plain", {}});
  foreign->set_answer("POST", "/there", Answer{200, "foreign tokens", "text/plain", {}});
  const auto moved = [](std::string location) {
    return Answer{307, "", "text/plain", {{"Location", std::move(location)}}};
  };
  // 307 keeps the POST method and body, so following it would resend the password and token to the
  // other server.
  origin->set_answer("POST", "/to-foreign", moved(foreign->url("/there")));
  origin->set_answer("POST", "/to-same", moved("/here"));
  const Client client = make_client();
  struct Case {
    std::string path;
    Redirects redirects;
    std::string answer;  // empty: the redirect error
  };
  // Each case gives a path, a redirect policy and the answer expected.
  const std::vector<Case> cases = {
      {"/to-foreign", Redirects::same_origin, ""},
      {"/to-same", Redirects::same_origin, "here"},
      {"/to-same", Redirects::any_origin, "here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request request = json_post(origin->url(c.path), R"({"password":"hunter2"})");
    request.bearer_token = "secret-token";
    request.redirects = c.redirects;
    auto response = client.send(request);
    if (c.answer.empty()) {
      ASSERT_FALSE(response);
      // The refusal comes before any request reaches the foreign server, and it names the original
      // URL.
      EXPECT_EQ(response.error().message(), "error following redirect for url (" + origin->url(c.path) + ")");
    } else {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->bytes().value(), c.answer);
    }
  }
  // No case, allowed or refused, reached the foreign server.
  EXPECT_EQ(foreign->request_count(), 0u);

  // Content may move to another host; a GET carries no credentials.
  foreign->set_answer("GET", "/object", Answer{200, "object", "application/zstd", {}});
  origin->set_answer("GET", "/object", Answer{302, "", "text/plain", {{"Location", foreign->url("/object")}}});
  // This GET keeps the Request's default redirect policy, which follows a redirect to another
  // host.
  auto moved_content = client.send(get(origin->url("/object")));
  ASSERT_TRUE(moved_content) << moved_content.error().message();
  EXPECT_EQ(moved_content->bytes().value(), "object");
}

// The judgement made of every redirect before it is followed, for the two
// kinds of request: the account and launcher API's (same origin only) and
// content's (manifest and chunks: any https host). No kind follows https to
// http; https has no loopback server here, so the table stands in for it.
TEST(HttpRedirects, AreJudgedByTheRequestsOriginAndTheScheme) {
  struct Case {
    std::string from;  // the request's address and the one that answered
    std::string location;
    bool api;      // followed by an API request
    bool content;  // followed by a manifest or chunk request
  };
  // Explicit port 443 and an upper-case host still match the https origin, and a scheme-relative
  // location keeps https. Port 8443 or another host is a different origin, allowed only for
  // any_origin.
  const std::vector<Case> cases = {
      {"https://api.example.test/api/auth/login", "http://api.example.test/api/auth/login", false, false},
      {"https://api.example.test/a", "http://evil.example.test/a", false, false},
      {"https://cdn.example.test/m.json", "http://cdn.example.test:443/m.json", false, false},
      {"https://cdn.example.test/m.json", "//cdn.example.test/x", true, true},  // keeps https
      {"https://api.example.test/a", "/api/auth/refresh", true, true},
      {"https://api.example.test/a", "https://api.example.test:443/b", true, true},
      {"https://api.example.test/a", "https://API.example.test/b", true, true},
      {"https://api.example.test/a", "https://api.example.test:8443/b", false, true},
      {"https://api.example.test/a", "https://evil.example.test/a", false, true},
      {"https://cdn.example.test/o.zst", "https://objects.example.test/o.zst", false, true},
      {"http://127.0.0.1:8080/a", "/b", true, true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false, true},
      {"http://127.0.0.1:8080/a", "https://127.0.0.1:8080/a", false, true},
      {"http://127.0.0.1:8080/a", "ftp://127.0.0.1/a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    // redirect_allowed takes the request's first URL, the URL of the current hop, the Location and
    // the policy. The first two are equal for a first hop.
    EXPECT_EQ(redirect_allowed(c.from, c.from, c.location, Redirects::same_origin), c.api);
    EXPECT_EQ(redirect_allowed(c.from, c.from, c.location, Redirects::any_origin), c.content);
  }
  // The origin is the request's, not the hop's: a second hop back home is
  // allowed, one that stays on the foreign host is not.
  EXPECT_TRUE(redirect_allowed("https://api.example.test/a", "https://cdn.example.test/b",
                               "https://api.example.test/c", Redirects::same_origin));
  // The relative "/c" resolves against the current hop, not the first URL, and so lands outside
  // the first URL's origin.
  EXPECT_FALSE(redirect_allowed("https://api.example.test/a", "https://cdn.example.test/b", "/c",
                                Redirects::same_origin));
  // Once on https, even a hop of a request that began on http stays there.
  EXPECT_FALSE(redirect_allowed("http://cdn.example.test/a", "https://objects.example.test/b",
                                "http://cdn.example.test/c", Redirects::any_origin));
}

// fetch awaits a transfer on the runtime's engine: a stop source ends it at
// once, the task's own stop unwinds the task, and the engine holds nothing after.
TEST(HttpClient, AFetchEndsAtOnceOnAStopRequest) {
  auto server = start_server();
  server->set_answer("GET", "/hang", Answer{200, "late", "text/plain", {}});
  server->set_fault("/hang", stalled_before_head());
  Runtime runtime;
  const Client client = make_client();
  auto stop = StopSource::create();
  // This fetch is given a stop source, and stopping it ends the transfer with the cancelled error.
  auto by_source = runtime.spawn(client.fetch(get(server->url("/hang")), stop));
  // This fetch has no stop source and is ended by stopping the spawned task itself.
  auto by_task = runtime.spawn(client.fetch(get(server->url("/hang"))));
  // Both requests must be held at the server before stopping, so both transfers are truly in
  // flight.
  ASSERT_TRUE(server->wait_for_stalled(2, std::chrono::seconds(30)));
  stop->request_stop();
  by_task.request_stop();
  auto cancelled = block_on(runtime, by_source.join());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), kTransferCancelledMessage);
  auto stopped = block_on(runtime, by_task.join());
  ASSERT_FALSE(stopped);
  // A task stop is reported as its own kind of error, not as a cancelled transfer.
  EXPECT_TRUE(is_task_stopped(stopped.error()));
  // The engine thread lets go of both transfers right after they answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The engine lets go of transfers on its own thread, so the count is polled up to a deadline
  // rather than read once.
  while (active_transfers(runtime) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(active_transfers(runtime), 0u);
  server->release_stalls();

  // The same runtime and client must still carry a normal fetch after the stops.
  server->clear_faults();
  auto answered = block_on(runtime, client.fetch(get(server->url("/hang"))));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->bytes().value(), "late");
}

// The engine stands beside the runtime and ends with it: a runtime destroyed
// while its tasks await transfers drops them, and with them the tasks and
// everything they hold; a second runtime has an engine of its own.
asio::awaitable<Result<Response>> fetch_holding(Client client, Request request,
                                                [[maybe_unused]] std::shared_ptr<int> held) {
  // held sits in the coroutine frame, so its use count shows whether the runtime destroyed the
  // frame.
  co_return co_await client.fetch(std::move(request));
}

TEST(HttpClient, ARuntimeDestroyedWithTransfersUnderWayDropsThemAndTheirTasks) {
  auto server = start_server();
  server->set_answer("GET", "/hang", Answer{200, "late", "text/plain", {}});
  server->set_fault("/hang", stalled_before_head());
  const Client client = make_client();
  auto held = std::make_shared<int>(0);
  {
    Runtime runtime;
    // The task handles are discarded; only the runtime owns the tasks.
    for (int i = 0; i < 3; ++i) (void)runtime.spawn(fetch_holding(client, get(server->url("/hang")), held));
    ASSERT_TRUE(server->wait_for_stalled(3, std::chrono::seconds(30)));
    // Three transfers are registered with the engine while the tasks wait at the server.
    EXPECT_EQ(active_transfers(runtime), 3u);
  }
  // Back to one owner means all three coroutine frames were destroyed with the runtime.
  EXPECT_EQ(held.use_count(), 1);
  server->release_stalls();
  server->clear_faults();

  Runtime next;
  // A new runtime starts with an engine holding no transfers.
  EXPECT_EQ(active_transfers(next), 0u);
  auto answered = block_on(next, client.fetch(get(server->url("/hang"))));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->bytes().value(), "late");
}

TEST(HttpUrl, TheNormalFormIsLibcurlsAndAnUnreadableAddressIsNamed) {
  // The normal form adds a root path when none is given.
  EXPECT_EQ(normal_url("http://localhost:1420").value(), "http://localhost:1420/");
  // The scheme is lower-cased and dot segments are resolved, while the host keeps its case and the
  // query stays.
  EXPECT_EQ(normal_url("HTTPS://Api.Zelkor.gg/a/../b?x=1").value(), "https://Api.Zelkor.gg/b?x=1");
  // Errors read "invalid URL", then the input as given, then libcurl's reason.
  EXPECT_EQ(normal_url("localhost:1420").error().message(), "invalid URL localhost:1420: Unsupported URL scheme");
  EXPECT_EQ(normal_url("").error().message(), "invalid URL : Bad scheme");
}

TEST(HttpText, StatusLines) {
  EXPECT_EQ(status_line_text(404), "404 Not Found");
  EXPECT_EQ(status_line_text(200), "200 OK");
  EXPECT_EQ(status_line_text(418), "418 I'm a teapot");
  // A code without a known reason phrase still yields a line, with a placeholder reason.
  EXPECT_EQ(status_line_text(599), "599 <unknown status code>");
}

TEST(HttpText, PathSegmentsArePercentEncoded) {
  EXPECT_EQ(encode_path_segment("live"), "live");
  // Letters, digits and "-._~" pass unchanged.
  EXPECT_EQ(encode_path_segment("a-Z_0.9~"), "a-Z_0.9~");
  // Slash, space and percent are encoded, so the result stays one path segment. The percent sign
  // itself becomes %25.
  EXPECT_EQ(encode_path_segment("beta/2 x%"), "beta%2F2%20x%25");
  // Each byte of a multi-byte character is encoded on its own in upper-case hex.
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace zelkor::common::http
