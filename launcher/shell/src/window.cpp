// The windows: a GtkWindow from each window's configuration with a WebKit view
// inside, on the run's web context, with the command channel, the navigation
// guard and the page-load watch connected before its page is opened.
#include <cmath>
#include <string>
#include <utility>

#include "shell_internal.h"

namespace zelkor::shell::detail {

namespace {

// The handler for the GtkWindow's destroy signal. It clears the pointers so lookups return null,
// then quits with code 0 when no window is left. With two windows, closing one leaves the other's
// pointer set, so the loop keeps running.
void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  AppState* app = window->app;
  window->window = nullptr;
  window->view = nullptr;
  bool any_left = false;
  for (auto& other : app->windows) any_left = any_left || other->window != nullptr;
  if (!any_left) app->quit(0, false);
}

// The content manager and its message handler are in place before the view is built on them. The
// view uses the run's web context, so the asset scheme registered there serves its page. Developer
// extras are off unless devtools is set.
WebKitWebView* make_view(AppState& app, WindowState& window, const WindowConfig& config) {
  window.manager = webkit_user_content_manager_new();
  connect_command_channel(window);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                                     "user-content-manager", window.manager, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
  return view;
}

// Sizes and positions are doubles rounded with lround, so a width of 1099.6 becomes 1100. The
// window is moved only when both x and y are set, and focus-on-map also requires focusable.
void apply_settings(GtkWindow* w, const WindowConfig& config) {
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, static_cast<gint>(std::lround(config.width)),
                              static_cast<gint>(std::lround(config.height)));
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_accept_focus(w, config.focusable);
  gtk_window_set_focus_on_map(w, config.focus && config.focusable);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_keep_below(w, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (config.x && config.y) {
    gtk_window_move(w, static_cast<gint>(std::lround(*config.x)), static_cast<gint>(std::lround(*config.y)));
  }
  GdkGeometry geometry{};
  int hints = 0;
  // A missing minimum side defaults to 0 and a missing maximum side to G_MAXSHORT (32767). Setting
  // only max_width=800 gives a maximum of 800 by 32767.
  if (config.min_width || config.min_height) {
    geometry.min_width = static_cast<gint>(std::lround(config.min_width.value_or(0)));
    geometry.min_height = static_cast<gint>(std::lround(config.min_height.value_or(0)));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = static_cast<gint>(std::lround(config.max_width.value_or(G_MAXSHORT)));
    geometry.max_height = static_cast<gint>(std::lround(config.max_height.value_or(G_MAXSHORT)));
    hints |= GDK_HINT_MAX_SIZE;
  }
  // Geometry hints are set only when at least one limit was given.
  if (hints != 0) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// Uses the RGBA visual only when the screen offers one, and gives the view a fully transparent
// background.
void make_transparent(GtkWidget* widget, WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
  gtk_widget_set_app_paintable(widget, TRUE);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// The icon is skipped when it is missing, has a zero side, or has fewer than width*height*4 bytes;
// a 64x64 icon needs 16384. The pixbuf is 8-bit RGB with alpha and a row stride of width*4.
void set_icon(GtkWindow* w, const std::optional<Icon>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 || icon->rgba.size() < std::size_t{4} * icon->width * icon->height)
    return;
  // The pixbuf refers to the pixels in place; they outlive the window.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon->width), static_cast<int>(icon->height),
                                               static_cast<int>(icon->width * 4), nullptr, nullptr);
  gtk_window_set_icon(w, pixbuf);
  // gtk_window_set_icon takes its own reference, so this one can be dropped.
  g_object_unref(pixbuf);
}

}  // namespace

// The order matters: the view, its navigation guard and its page-load watch exist before the page
// is requested. The theme is written into GTK's default settings, so it applies to every window,
// not just this one. The destroy handler gets the WindowState's address, which stays stable
// because it lives in a unique_ptr. A window that is not visible shows only its view, and the
// toplevel stays hidden.
void create_window(AppState& app, const WindowConfig& config) {
  auto state = std::make_unique<WindowState>();
  WindowState* window = state.get();
  window->app = &app;
  window->label = config.label;

  window->view = make_view(app, *window, config);
  guard_navigation(*window);
  forget_listeners_on_new_page(*window);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = GTK_WINDOW(widget);
  GtkWindow* w = window->window;
  apply_settings(w, config);
  if (config.transparent) make_transparent(widget, window->view);
  if (config.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *config.theme == Theme::dark,
                 nullptr);
  }
  set_icon(w, app.context->default_window_icon);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(window->view));
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), window);

  std::string url = start_url(app.context->config, config);
  webkit_web_view_load_uri(window->view, url.c_str());

  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.visible) {
    gtk_widget_show_all(widget);
  } else {
    gtk_widget_show(GTK_WIDGET(window->view));
  }
  // The state joins the list last, so find_window cannot reach it while it is being built.
  app.windows.push_back(std::move(state));
}

// Signal handlers are disconnected before each widget is destroyed, so on_destroy does not call
// quit or touch the state during teardown. The manager's handlers bound to the window go the same
// way before its reference is dropped.
void destroy_windows(AppState& app) {
  for (auto& window : app.windows) {
    if (window->window != nullptr) {
      g_signal_handlers_disconnect_by_data(window->window, window.get());
      gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    window->window = nullptr;
    window->view = nullptr;
    g_signal_handlers_disconnect_by_data(window->manager, window.get());
    g_object_unref(window->manager);
  }
  // Let the toolkit finish what the destruction queued.
  while (g_main_context_pending(app.main_context)) g_main_context_iteration(app.main_context, FALSE);
  // Freed only after the queued events are drained, so no callback still pending can reach a
  // deleted WindowState.
  app.windows.clear();
}

}  // namespace zelkor::shell::detail
