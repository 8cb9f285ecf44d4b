// The asset scheme: our own URI scheme serves the embedded table, "/" as the
// page document and every other path as its key, brotli-decoded on every
// request, with its content type; a missing key gets 404.
#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell_internal.h"

namespace zelkor::shell::detail {

namespace {

// Sends body as the whole response with the given status and type, adding Content-Type,
// Content-Length and Cache-Control headers so the page's fetch() sees them.
void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
                    std::vector<unsigned char> body) {
  // The vector moves to the heap so GBytes points at its data without a copy; the free function
  // deletes it once the last reference to the bytes is dropped.
  auto* owned = new std::vector<unsigned char>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::vector<unsigned char>*>(data); },
      owned);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The headers as the page's fetch() sees them; no content-security policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops the references this function took from the three constructors above.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves one request: maps the path to a key, looks it up in the embedded table and answers 404
// with a plain-text body when there is no context, no such key, or an entry whose stored bytes
// fail to decode.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppState*>(data);
  std::string key = asset_key(webkit_uri_scheme_request_get_path(request));
  std::optional<std::vector<unsigned char>> body;
  if (app->context) body = app->context->assets.lookup(key);
  if (!body) {
    static constexpr std::string_view kNotFound = "Not Found";
    finish_request(request, 404, "Not Found", "text/plain; charset=utf-8",
                   std::vector<unsigned char>(kNotFound.begin(), kNotFound.end()));
    return;
  }
  // The type follows the key's extension, so "/" is served as text/html through "/index.html".
  finish_request(request, 200, "OK", content_type_for(key), std::move(*body));
}

}  // namespace

// Picks the type from the extension after the last dot, lowercased, and only when that dot follows
// the last slash: "/img/Logo.PNG" gives image/png, while "/v1.2/readme" has no extension and, like
// any unlisted extension, gets application/octet-stream.
std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::size_t slash = key.rfind('/');
  std::size_t dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(key.substr(dot));
    for (char& c : ext) c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// Turns a request path into a table key: null, empty or "/" become "/index.html"; otherwise
// percent-escapes are decoded, the raw path is kept when decoding returns null, and a leading
// slash is added, so "img%20a.png" becomes "/img a.png".
std::string asset_key(const char* path) {
  if (path == nullptr || *path == '\0' || std::string_view(path) == "/") return "/index.html";
  char* decoded = g_uri_unescape_string(path, nullptr);
  std::string key = decoded != nullptr ? decoded : path;
  g_free(decoded);
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  return key;
}

void register_asset_scheme(AppState& app) {
  std::string scheme(kScheme);
  // The handler gets app as its data with no destroy notify, so app must outlive the web context.
  webkit_web_context_register_uri_scheme(app.web_context, scheme.c_str(), &on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zelkor::shell::detail
