// Tests of the real window: they need a display and a session bus
// (scripts/with-display). Each test runs a shell with a small page of its own
// and drives that page through the web view's script API from the main loop.
#include "zelkor/shell/shell.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell_internal.h"
#include "zelkor/shell/page_testing.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::shell {
namespace {

using nlohmann::json;

// The page loads /assets/app.js as a module. The #text paragraph and the size of this text are
// checked once the page is served.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<script type="module" src="/assets/app.js"></script></head>
<body><p id="text">served from the table</p></body></html>)";

// What the page's own channel module does, in a few lines. A refused command
// rejects the channel's promise with its error text as a plain string.
constexpr std::string_view kScript = R"(
window.marker = 42;
window.received = [];
window.__zelkor = {
  callbacks: new Map(),
  dispatch(handler, event) { const fn = this.callbacks.get(handler); if (fn) fn(event); },
};
window.__zelkor.callbacks.set(1, (e) => window.received.push(e));
window.__zelkor.callbacks.set(2, (e) => window.received.push(e));
window.call = (cmd, args = {}) => window.webkit.messageHandlers.zelkor.postMessage({ cmd, args });
window.settle = async (cmd, args) => {
  try { return { ok: await window.call(cmd, args) }; }
  catch (e) { return { err: typeof e === 'string' ? e : 'not a plain text: ' + String(e) }; }
};
window.call('early', {});
)";

// Same helper as in the context tests, but in text mode and without checking the encoder's result.
std::vector<unsigned char> brotli(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// The page's table and the window icon, alive for the whole test program.
struct TestPage {
  std::vector<unsigned char> index = brotli(kIndex);
  std::vector<unsigned char> script = brotli(kScript);
  // A 64x64 RGBA icon with every byte set to 200: 16384 bytes, exactly what set_icon requires for
  // that size.
  std::vector<unsigned char> icon = std::vector<unsigned char>(std::size_t{64} * 64 * 4, 200);
  std::vector<EmbeddedAsset> table = {{"/index.html", index}, {"/assets/app.js", script}};
};

// A function-local static is built on first use and lives until the program ends, so every run's
// table and icon bytes outlive the run.
const TestPage& page() {
  static const TestPage instance;
  return instance;
}

// Grants a command to pages of the local origin in windows whose label matches the given glob.
AllowedCommand for_window(const char* label) {
  return AllowedCommand{OriginRule::local, {*GlobPattern::compile(label)}, {}, std::nullopt};
}

// One window, with its label left at the configuration's default, which the tests reach as "main".
// plugin:window|title and plugin:process|exit are allowed here, but the shell does not offer the
// first, and the second only when the process facility is registered.
AppContext make_context() {
  AppContext context;
  context.config.product_name = "Zelkor Launcher";
  context.config.version = "0.0.1";
  context.config.identifier = "gg.zelkor.shell-test";
  WindowConfig window;
  window.title = "Zelkor Launcher";
  window.width = 1100;
  window.height = 720;
  context.config.windows.push_back(window);
  context.package.name = "Zelkor Launcher";
  context.package.version = *parse_semantic_version("0.0.1");
  context.default_window_icon = Icon{page().icon, 64, 64};
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                           "plugin:dialog|message", "plugin:app|name", "plugin:app|version", "plugin:app|identifier",
                           "plugin:event|emit", "plugin:window|title", "plugin:process|exit"}) {
    context.permissions.allowed[name] = {for_window("main")};
  }
  context.assets.entries = page().table;
  return context;
}

// --- driving the main loop and the page -------------------------------------

template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

// Waits until the test page's script has run. A view that has not started its
// load yet also reads as not loading, so the page itself is asked; a call that
// meets a load in progress fails with a script error and is asked again.
void wait_loaded(WebKitWebView* view) {
  // Loops because the page can still be mid-load when it is asked; a script error from that case
  // makes the comparison with true fail.
  for (;;) {
    // A view whose load has not started also reports that it is not loading, so a URI is required
    // as well.
    spin_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; });
    // Checks for both the complete document and the test script's settle function, which is
    // defined only after app.js has run.
    if (in_page(view, "return document.readyState === 'complete' && typeof window.settle === 'function';") == true)
      return;
    // Drains the events that are ready without blocking, then asks again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

// Both the command name and the arguments go through json::dump, so quotes in them cannot break
// the script. The result is {ok: value} or {err: text}, as window.settle builds it.
json settle(WebKitWebView* view, const std::string& cmd, const json& args = json::object()) {
  return in_page(view, fmt::format("return await window.settle({}, {});", json(cmd).dump(), args.dump()));
}

// Helpers for building what settle returns, for comparison in the tests.
json ok(json value) { return json{{"ok", std::move(value)}}; }
json err(std::string text) { return json{{"err", std::move(text)}}; }

// Runs a shell whose running hook is `body`; the body ends the loop itself.
common::Result<int> run_shell(Builder& builder, std::function<void(App&)> body, AppContext context = make_context()) {
  // The hook waits for the main page, runs the body, then requests exit(0). The exit is queued, so
  // the loop ends only after the hook returns. A fatal ASSERT inside the body returns from the
  // body alone, and the exit still follows.
  builder.on_running([body = std::move(body)](App& app) {
    WebKitWebView* view = app.web_view("main");
    if (view != nullptr) wait_loaded(view);
    body(app);
    app.exit(0);
  });
  return builder.run(std::move(context));
}

// Without a display the window tests are skipped, unless the run promises
// one (scripts/with-display sets ZELKOR_REQUIRE_DISPLAY=1): then they fail.
#define NEED_DISPLAY()                                                                           \
  do {                                                                                           \
    const char* display = std::getenv("DISPLAY");                                                \
    const char* required = std::getenv("ZELKOR_REQUIRE_DISPLAY");                                \
    if ((display == nullptr || *display == '\0') && !(required && std::string(required) == "1")) \
      GTEST_SKIP() << "no display (run under scripts/with-display)";                             \
  } while (false)

// --- tests --------------------------------------------------------------------

TEST(ShellWindow, OpensTheConfiguredWindowAndServesThePageFromTheTable) {
  // Each window test starts with this check, before any GTK call.
  NEED_DISPLAY();
  Builder builder;
  auto result = run_shell(builder, [](App& app) {
    GtkWindow* window = app.window("main");
    ASSERT_NE(window, nullptr);
    // Waits for the window to be mapped before its size or allocation can be read.
    spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); });
    WebKitWebView* view = app.web_view("main");
    // The configure round trip with the X server settles the allocation.
    spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view)) == 1100; });
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 720);
    EXPECT_STREQ(gtk_window_get_title(window), "Zelkor Launcher");
    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 64);

    // The embedded page is opened at the scheme's index document, not at "/".
    EXPECT_STREQ(webkit_web_view_get_uri(view), "zelkor://localhost/index.html");
    EXPECT_EQ(in_page(view, "return document.getElementById('text').textContent;"), "served from the table");
    EXPECT_EQ(in_page(view, "return window.marker;"), 42);  // the module script ran

    // Fetches four paths: "/" maps to the page document, the script is served with its type, and a
    // missing key and the page document with a trailing slash both give 404.
    json responses = in_page(view, R"(
      const out = {};
      for (const path of ['/', '/assets/app.js', '/missing.js', '/index.html/']) {
        const r = await fetch(path);
        out[path] = { status: r.status, type: r.headers.get('content-type'),
                      csp: r.headers.get('content-security-policy'), size: (await r.text()).length };
      }
      return out;)");
    EXPECT_EQ(responses["/"]["status"], 200);
    EXPECT_EQ(responses["/"]["type"], "text/html; charset=utf-8");
    EXPECT_EQ(responses["/"]["size"], kIndex.size());
    EXPECT_EQ(responses["/assets/app.js"]["status"], 200);
    EXPECT_EQ(responses["/assets/app.js"]["type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(responses["/assets/app.js"]["size"], kScript.size());
    EXPECT_EQ(responses["/missing.js"]["status"], 404);
    EXPECT_EQ(responses["/index.html/"]["status"], 404);
    // No response carries a content-security-policy header.
    for (const auto& [path, response] : responses.items()) EXPECT_TRUE(response["csp"].is_null()) << path;
  });
  ASSERT_OK(result);
  EXPECT_EQ(*result, 0);
}

// Checks that commands reach the handler only after setup has returned, and that each one answers
// the page's promise once.
TEST(ShellCommands, ReachTheHandlerOnlyAfterSetupAndAnswerThePromiseOnce) {
  NEED_DISPLAY();
  // Atomic because it is read from the handler and written from the setup step.
  std::atomic<bool> setup_done{false};
  std::vector<std::string> seen;  // main thread only
  std::thread::id main_thread = std::this_thread::get_id();
  bool early_after_setup = false;

  Builder builder;
  // The setup step waits for the page, so the script's "early" command has already been sent and
  // is held in pending when the step returns.
  builder.setup([&](App& app) -> common::Status {
    // The window exists before the setup step, and its page may already be
    // sending commands: none of them is handled until this returns.
    WebKitWebView* view = app.web_view("main");
    EXPECT_NE(view, nullptr);
    if (view != nullptr) {
      wait_loaded(view);
      // The script round trip runs the loop again, so a command handled too early would show up in
      // seen.
      in_page(view, "return 1;");
    }
    EXPECT_TRUE(seen.empty());
    setup_done = true;
    return {};
  });
  // A false return means the handler does not know the command, and the page is told "command
  // <name> not found".
  builder.command_handler([&](CommandRequest request) {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    seen.push_back(request.cmd);
    if (request.cmd == "early") {
      early_after_setup = setup_done;
      request.reply.resolve(nullptr);
    } else if (request.cmd == "echo") {
      auto text = string_argument(request, "text");
      if (!text) {
        request.reply.reject(text.error().message());
      } else {
        request.reply.resolve(json{{"text", *text}, {"window", request.window_label}});
      }
    } else if (request.cmd == "slow") {
      // Answered later from a worker thread of the runtime.
      asio::post(request.app.runtime().executor(), [reply = request.reply] {
        reply.resolve("from a worker");
        reply.resolve("a second answer is ignored");
      });
    } else if (request.cmd == "fail") {
      request.reply.reject("boom");
    } else if (request.cmd == "drop") {
      // Neither answered nor kept.
    } else {
      return false;
    }
    return true;
  });

  auto result = run_shell(builder, [&](App& app) {
    WebKitWebView* view = app.web_view("main");
    // The extra key is ignored; the window label comes from the window that sent the message.
    EXPECT_EQ(settle(view, "echo", {{"text", "hi"}, {"extra", 1}}), ok({{"text", "hi"}, {"window", "main"}}));
    EXPECT_EQ(settle(view, "slow"), ok("from a worker"));
    EXPECT_EQ(settle(view, "fail"), err("boom"));
    // Missing and mistyped arguments both produce the shell's argument error text, naming the key
    // and the command.
    EXPECT_EQ(settle(view, "echo"),
              err("invalid args `text` for command `echo`: command echo missing required key text"));
    EXPECT_EQ(settle(view, "echo", {{"text", 5}}),
              err("invalid args `text` for command `echo`: invalid type: number, expected a string"));
    // Command names are matched exactly, so "Echo" is not "echo".
    EXPECT_EQ(settle(view, "Echo"), err("command Echo not found"));
    // The dropped request's last Reply copy is destroyed unanswered, so ReplyState's destructor
    // rejects it with "ended without an answer".
    EXPECT_EQ(settle(view, "drop"), err("command drop ended without an answer"));
    // A message that is not a {cmd, args} object is rejected with a plain string, not an Error
    // object.
    EXPECT_EQ(in_page(view,
                      "try { await window.webkit.messageHandlers.zelkor.postMessage(5); return 'ok'; }"
                      " catch (e) { return [typeof e, e]; }"),
              (json{"string", "invalid command message: expected {cmd, args}"}));
  });
  ASSERT_OK(result);
  // The early command ran after setup and was the first the handler saw.
  EXPECT_TRUE(early_after_setup);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "early");
}

// Checks that facility commands go through the permission set before anything else, and never
// reach the command handler.
TEST(ShellCommands, FacilityCommandsPassThePermissionSetFirst) {
  NEED_DISPLAY();
  std::vector<std::string> handled;
  Builder builder;
  builder.command_handler([&](CommandRequest request) {
    // Records every command that reaches the handler; only the pages' "early" calls should arrive
    // here.
    handled.push_back(request.cmd);
    return false;
  });
  AppContext context = make_context();
  // A second window copied from the first, labelled "second", so that window globs can be told
  // apart.
  WindowConfig second = context.config.windows.front();
  second.label = "second";
  second.title = "second";
  context.config.windows.push_back(second);

  auto result = run_shell(
      builder,
      [&](App& app) {
        WebKitWebView* view = app.web_view("main");
        // Not in the allowed set, so refused by the permission check.
        EXPECT_EQ(settle(view, "plugin:window|set_size", {{"width", 10}}),
                  err("Command plugin:window|set_size not allowed by ACL"));
        // Allowed by the permission set, but the shell has no implementation for it.
        EXPECT_EQ(settle(view, "plugin:window|title"), err("Command plugin:window|title is not offered by this shell"));
        EXPECT_EQ(settle(view, "plugin:app|name"), ok("Zelkor Launcher"));
        EXPECT_EQ(settle(view, "plugin:app|version"), ok("0.0.1"));
        EXPECT_EQ(settle(view, "plugin:app|identifier"), ok("gg.zelkor.shell-test"));
        // Allowed for "main", but not for a window with another label.
        WebKitWebView* other = app.web_view("second");
        ASSERT_NE(other, nullptr);
        wait_loaded(other);
        // The grant names only "main", so the same command is refused from "second".
        EXPECT_EQ(settle(other, "plugin:app|name"), err("Command plugin:app|name not allowed by ACL"));
        // The process facility was not registered: allowed, but not offered.
        EXPECT_EQ(settle(view, "plugin:process|exit", {{"code", 3}}),
                  err("Command plugin:process|exit is not offered by this shell"));
      },
      std::move(context));
  ASSERT_OK(result);
  // Only the pages' own start-up command reached the handler.
  for (const std::string& name : handled) EXPECT_EQ(name, "early");
}

// Checks that events emitted from any thread reach only the listeners of the current page, in
// order, with JSON passed through unchanged.
TEST(ShellEvents, EmittedFromAnyThreadReachTheListenersOfTheCurrentPage) {
  NEED_DISPLAY();
  Builder builder;
  auto result = run_shell(builder, [](App& app) {
    WebKitWebView* view = app.web_view("main");
    Emitter emitter = app.emitter();
    // A successful listen answers with a numeric listener id, which later events and unlisten
    // refer to.
    json listened = settle(view, "plugin:event|listen", {{"event", "tick"}, {"handler", 1}});
    ASSERT_TRUE(listened["ok"].is_number()) << listened;
    const json id = listened["ok"];

    // Texts that would break out of a script if they were pasted into it.
    const json first = {{"n", 1}, {"text", "caf\u00e9 \"q\" \\ </script> \u2028 ');alert(1);//"}};
    // Emitted from another thread; the emitter hands the event to the main loop before it reaches
    // the page.
    std::thread([emitter, first] { emitter.emit("tick", first); }).join();
    spin_until([&] { return in_page(view, "return window.received.length;") == 1; });
    // Each delivery hands the callback an object with the event name, the listener id and the
    // payload.
    EXPECT_EQ(in_page(view, "return window.received[0];"), (json{{"event", "tick"}, {"id", id}, {"payload", first}}));

    // A JSON text reaches the page as written: its member order, "…" as it is.
    const std::string text = "{\"phase\":\"fetch\",\"message\":\"Fetching\u2026\",\"bytesDone\":0,\"fraction\":0.02}";
    std::thread([emitter, text] { emitter.emit_json("tick", text); }).join();
    spin_until([&] { return in_page(view, "return window.received.length;") == 2; });
    EXPECT_EQ(in_page(view, "return JSON.stringify(window.received[1].payload);"), text);
    // "Fetching" has 8 characters, plus one for the ellipsis, giving 9: the escape arrived as a
    // single character.
    EXPECT_EQ(in_page(view, "return window.received[1].payload.message.length;"), 9);

    // After unlisten the listener gets nothing; events arrive in the order
    // they were emitted, so "tock" arriving shows "tick" was dropped.
    EXPECT_EQ(settle(view, "plugin:event|unlisten", {{"event", "tick"}, {"eventId", id}}), ok(nullptr));
    // "tock" goes to callback 2, which pushes into the same received array.
    ASSERT_TRUE(settle(view, "plugin:event|listen", {{"event", "tock"}, {"handler", 2}})["ok"].is_number());
    std::thread([emitter] {
      emitter.emit("tick", {{"n", 2}});
      emitter.emit("tock", "after");
    }).join();
    spin_until([&] { return in_page(view, "return window.received.length;") == 3; });
    // Three payloads and no {"n": 2}: the second tick was dropped, because tock, emitted after it,
    // did arrive.
    EXPECT_EQ(in_page(view, "return window.received.map(e => e.payload);"), (json{first, json::parse(text), "after"}));

    // A reload starts a new page: the old page's listeners go with it.
    json before = settle(view, "plugin:event|listen", {{"event", "tick"}, {"handler", 1}});
    ASSERT_TRUE(before["ok"].is_number());
    // The reload runs the page script again, which resets window.received.
    webkit_web_view_reload(view);
    // Waits for the reload to start, so that wait_loaded cannot return on the old page.
    spin_until([&] { return webkit_web_view_is_loading(view); });
    wait_loaded(view);
    ASSERT_EQ(in_page(view, "return window.received.length;"), 0);
    ASSERT_TRUE(settle(view, "plugin:event|listen", {{"event", "tock"}, {"handler", 2}})["ok"].is_number());
    std::thread([emitter] {
      // The listener for tick from before the reload was forgotten, so only tock arrives.
      emitter.emit("tick", 1);
      emitter.emit("tock", 2);
    }).join();
    spin_until([&] { return in_page(view, "return window.received.length;") == 1; });
    EXPECT_EQ(in_page(view, "return window.received[0].event;"), "tock");

    // The page's own events reach its listeners like the program's.
    EXPECT_EQ(settle(view, "plugin:event|emit", {{"event", "tock"}, {"payload", {{"from", "page"}}}}), ok(nullptr));
    spin_until([&] { return in_page(view, "return window.received.length;") == 2; });
    EXPECT_EQ(in_page(view, "return window.received[1].payload;"), (json{{"from", "page"}}));

    // A listen without a handler key fails with the shell's argument error.
    EXPECT_EQ(settle(view, "plugin:event|listen", {{"event", "tick"}}),
              err("invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing "
                  "required key handler"));
  });
  ASSERT_OK(result);
}

// A development build takes the page from the development server: the
// window opens it there, and that origin is the page's own, so its commands
// pass as the embedded page's do. (A server of the test's own on a free port
// stands in for the one on 1420.)
TEST(ShellDevPage, TheWindowLoadsThePageFromTheDevelopmentServer) {
  // Serves the same page and script over HTTP on a free loopback port.
  NEED_DISPLAY();
  httplib::Server server;
  server.Get("/index.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kIndex), "text/html");
  });
  server.Get("/assets/app.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kScript), "text/javascript");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The server runs on its own thread, so the shell's loop can use the main one.
  std::thread serving([&] { server.listen_after_bind(); });
  AppContext context = make_context();
  context.config.dev_page_server = true;
  context.config.dev_url = fmt::format("http://127.0.0.1:{}/", port);
  // The table is emptied, so any page that appears must have come from the server.
  context.assets.entries = {};  // nothing comes from the table

  Builder builder;
  builder.command_handler([](CommandRequest request) {
    if (request.cmd != "echo") return false;
    request.reply.resolve("from the dev page");
    return true;
  });
  auto result = run_shell(
      builder,
      [&](App& app) {
        WebKitWebView* view = app.web_view("main");
        // The window opens the page at the configured development URL plus index.html.
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), context.config.dev_url + "index.html");
        EXPECT_EQ(in_page(view, "return window.marker;"), 42);
        EXPECT_EQ(settle(view, "echo"), ok("from the dev page"));
        EXPECT_TRUE(settle(view, "plugin:event|listen", {{"event", "tick"}, {"handler", 1}})["ok"].is_number());
        EXPECT_EQ(settle(view, "nothing"), err("command nothing not found"));
      },
      context);
  // The server is stopped only after the run has returned, then its thread is joined.
  server.stop();
  serving.join();
  ASSERT_OK(result);
}

TEST(ShellNavigation, NoFrameLeavesTheLocalOrigin) {
  NEED_DISPLAY();
  // Exact host matching: a longer host, a user-info prefix, an explicit port and another scheme
  // are all refused.
  EXPECT_TRUE(is_local_uri("zelkor://localhost/index.html"));
  EXPECT_TRUE(is_local_uri("zelkor://localhost"));
  EXPECT_FALSE(is_local_uri("zelkor://localhost.evil.example/"));
  EXPECT_FALSE(is_local_uri("zelkor://localhost@evil.example/"));
  EXPECT_FALSE(is_local_uri("zelkor://localhost:8080/"));
  EXPECT_FALSE(is_local_uri("http://localhost/"));

  // A page of another origin, on loopback, counting what reaches it.
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("<script>window.webkit.messageHandlers.zelkor.postMessage({cmd: 'hijack'})</script>",
                         "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string other = fmt::format("http://127.0.0.1:{}", port);

  // Every navigation the view is asked to decide, seen before any handler.
  static std::vector<std::string> asked;
  // Taking and releasing a reference to the class registers its signals, so g_signal_lookup can
  // find decide-policy.
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // registers its signals
  guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // The emission hook sees every decide-policy emission of any web view before the handlers do,
  // and records each navigation's URI; returning TRUE keeps the hook installed.
  gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
        // params[0] is the emitting view; params[1] is the decision.
        auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]));
        if (WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) {
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          asked.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        }
        return TRUE;
      },
      nullptr, nullptr);

  std::vector<std::string> handled;
  Builder builder;
  builder.command_handler([&](CommandRequest request) {
    handled.push_back(request.cmd);
    return false;
  });
  auto result = run_shell(builder, [&](App& app) {
    WebKitWebView* view = app.web_view("main");
    // The server is reachable from the page: a fetch is no navigation.
    EXPECT_EQ(in_page(view, fmt::format("await fetch('{}/ping', {{ mode: 'no-cors' }}); return 1;", other)), 1);
    EXPECT_EQ(requests.load(), 1);

    // Asks for two navigations to the other origin: an iframe, and the top-level page.
    in_page(view, fmt::format(R"(
      const frame = document.createElement('iframe');
      frame.src = '{0}/frame';
      document.body.appendChild(frame);
      location.href = '{0}/page';
      return 1;)",
                              other));
    auto seen = [](const std::string& uri) { return std::find(asked.begin(), asked.end(), uri) != asked.end(); };
    // Waits until both navigations have been put to the policy check.
    spin_until([&] { return seen(other + "/frame") && seen(other + "/page"); });
    // Still our page, after a round trip through the page behind the decisions.
    EXPECT_EQ(in_page(view, "return [window.marker, location.href];"), (json{42, "zelkor://localhost/index.html"}));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "zelkor://localhost/index.html");
    EXPECT_EQ(settle(view, "plugin:app|name"), ok("Zelkor Launcher"));
  });
  g_signal_remove_emission_hook(signal, hook);
  server.stop();
  serving.join();
  ASSERT_OK(result);
  // Still one request: neither the frame nor the page navigation reached the server.
  EXPECT_EQ(requests.load(), 1);
  // The other origin's "hijack" command never reached the handler.
  for (const std::string& name : handled) EXPECT_EQ(name, "early");
}

// Calls builder.run directly: the running hook never runs when setup fails.
TEST(ShellLifecycle, SetupFailureEndsTheRunBeforeAnyCommand) {
  NEED_DISPLAY();
  bool window_existed = false;
  bool handler_called = false;
  Builder builder;
  builder.setup([&](App& app) -> common::Status {
    window_existed = app.window("main") != nullptr;
    return common::fail("Permission denied (os error 13)");
  });
  builder.command_handler([&](CommandRequest) {
    handler_called = true;
    return false;
  });
  auto result = builder.run(make_context());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "setup step failed: Permission denied (os error 13)");
  EXPECT_TRUE(window_existed);
  // Not even the page's early command, queued before setup returned, reached the handler.
  EXPECT_FALSE(handler_called);
}

// The process facility is registered, so the page can end the run with its own code.
TEST(ShellLifecycle, ProcessExitEndsTheRunWithItsCode) {
  NEED_DISPLAY();
  Builder builder;
  builder.facility(Facility::process);
  builder.on_running([](App& app) {
    WebKitWebView* view = app.web_view("main");
    wait_loaded(view);
    // A non-integer code is refused with an argument error before anything else happens.
    EXPECT_EQ(settle(view, "plugin:process|exit", {{"code", "x"}}),
              err("invalid args `code` for command `plugin:process|exit`: invalid type: string, expected an integer"));
    // Not awaited: the loop ends with code 7 once the command runs, and the hook never calls exit.
    in_page(view, "window.call('plugin:process|exit', { code: 7 }); return 1;");
  });
  auto result = builder.run(make_context());
  ASSERT_OK(result);
  EXPECT_EQ(*result, 7);
}

// A headless App needs no display, so this test has no NEED_DISPLAY check; XDG_CONFIG_HOME points
// the data folder into a temporary directory.
TEST(ShellLifecycle, AppDataDirIsNamedAfterTheIdentifier) {
  test_support::TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  common::Runtime runtime({1, 1});
  auto context = std::make_shared<AppContext>(make_context());
  App app = App::headless(context, Emitter(), runtime);
  auto dir = app.app_data_dir();
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, home.path() / "gg.zelkor.shell-test");
}

// The folder picker: accept answers the chosen folder, anything else null.
TEST(ShellDialog, OpenAnswersTheChosenFolderOrNull) {
  // Drives the folder chooser the dialog facility opens, answering it with each kind of response.
  NEED_DISPLAY();
  test_support::TempDir folder;
  Builder builder;
  builder.facility(Facility::dialog);
  auto result = run_shell(builder, [&](App& app) {
    WebKitWebView* view = app.web_view("main");
    // Starts the command without awaiting it and keeps the result in window.picked, then finds the
    // visible file chooser among the toplevels, picks the folder and answers.
    auto answer_with = [&](gint response) {
      in_page(view, R"(window.picked = undefined;
        window.settle('plugin:dialog|open', { options: { directory: true, multiple: false } })
          .then((r) => { window.picked = r; });
        return 1;)");
      GtkFileChooser* chooser = nullptr;
      spin_until([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            chooser = GTK_FILE_CHOOSER(item->data);
        }
        g_list_free(toplevels);
        return chooser != nullptr;
      });
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      gtk_file_chooser_set_filename(chooser, folder.path().c_str());
      // Waits until the chooser reports the folder before answering, so the accept answer carries
      // it.
      spin_until([&] {
        char* name = gtk_file_chooser_get_filename(chooser);
        bool chosen = name != nullptr && folder.path() == name;
        g_free(name);
        return chosen;
      });
      gtk_dialog_response(GTK_DIALOG(chooser), response);
      json picked;
      spin_until([&] {
        picked = in_page(view, "return window.picked === undefined ? 'waiting' : window.picked;");
        return picked != "waiting";
      });
      return picked;
    };
    EXPECT_EQ(answer_with(GTK_RESPONSE_ACCEPT), ok(folder.path().string()));
    // Cancel and closing the dialog both answer null rather than an error.
    EXPECT_EQ(answer_with(GTK_RESPONSE_CANCEL), ok(nullptr));
    EXPECT_EQ(answer_with(GTK_RESPONSE_DELETE_EVENT), ok(nullptr));
    // Only "open" is implemented in the dialog facility; "message" is allowed but not offered.
    EXPECT_EQ(settle(view, "plugin:dialog|message"), err("Command plugin:dialog|message is not offered by this shell"));
  });
  ASSERT_OK(result);
}

}  // namespace
}  // namespace zelkor::shell
