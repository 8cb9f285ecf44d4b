// For test programs that drive a page in a web view (header-only; the shipped
// program does not use it).
#pragma once

#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zelkor::shell {

// Runs an async function body in the page and waits, turning the main loop,
// for its value as JSON; a script error comes back as {"script error": text}.
inline nlohmann::json in_page(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    nlohmann::json value;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->value = nlohmann::json{{"script error", error != nullptr ? error->message : "?"}};
          if (error != nullptr) g_error_free(error);
        } else {
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          out->value = text != nullptr ? nlohmann::json::parse(text) : nlohmann::json();
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  return outcome.value;
}

}  // namespace zelkor::shell
