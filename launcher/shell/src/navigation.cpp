// The origin and navigation policy. The message signal names no frame or
// origin, and a frame of another site inside our page could reach the message
// handler; so no frame may navigate away from the page's origin, and a command
// counts as local only while the view shows a page on that origin.
#include "shell_internal.h"

namespace zelkor::shell {

bool is_local_uri(std::string_view uri) { return is_on_origin(uri, kLocalOrigin); }

namespace detail {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const std::string& origin = static_cast<WindowState*>(data)->app->page_origin;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page opens no windows of its own, and no frame leaves our origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !is_on_origin(uri, origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void guard_navigation(WindowState& window) {
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
}

bool shows_own_page(const WindowState& window) {
  const char* uri = webkit_web_view_get_uri(window.view);
  return uri != nullptr && is_on_origin(uri, window.app->page_origin);
}

}  // namespace detail
}  // namespace zelkor::shell
