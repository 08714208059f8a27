// Building the window and the web view, serving the page from the embedded resources, and the
// signal handlers that feed GtkShell::Impl. Everything here runs on the window thread.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/strings.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/file_drop.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/resources/resources.h"

namespace drovelin {
namespace {

using Impl = GtkShell::Impl;

Impl* Self(gpointer data) {
  return static_cast<Impl*>(data);
}

// "text/javascript; charset=utf-8" -> "text/javascript": WebKit takes the argument as the bare
// MIME type, and module scripts are refused under any other type.
std::string BareMimeType(const std::string& mime) {
  return TrimSpace(mime.substr(0, mime.find(';')));
}

void ServePage(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Resource* r = FindPageResource(path ? path : "");
  if (!r) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The embedded bytes live as long as the program, so the stream need not copy them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(r->data, static_cast<gssize>(r->size), nullptr);
  std::string mime = BareMimeType(MimeTypeFor(r->path));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(r->size), mime.c_str());
  g_object_unref(stream);
}

void OnDestroy(GtkWidget*, gpointer data) {
  Impl* s = Self(data);
  s->window = nullptr;
  s->view = nullptr;
  if (s->loop) g_main_loop_quit(s->loop);
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  Self(data)->OnMessage(text);
  g_free(text);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Impl* s = Self(data);
  if (event == WEBKIT_LOAD_STARTED) {
    std::lock_guard lock(s->mu);
    s->page_ready = false;
    s->loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    s->loaded = true;
    s->MaybeSmoke();
  }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "window: cannot load %s: %s\n", uri, error ? error->message : "");
  return FALSE;
}

// The page never leaves its own origin and never opens windows.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && HasPrefix(uri, kPageOrigin)) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Remembers the size the user gives the window; a maximised window keeps the size it had.
gboolean OnConfigure(GtkWidget* widget, GdkEvent*, gpointer data) {
  GtkWindow* w = GTK_WINDOW(widget);
  if (!gtk_window_is_maximized(w)) {
    WindowSize& size = Self(data)->last_size;
    gtk_window_get_size(w, &size.width, &size.height);
  }
  return FALSE;
}

// The remembered size, or the one that shows every control, never larger than the screen.
WindowSize OpeningSize(const std::string& size_file) {
  WindowSize size{kWindowWidth, kWindowHeight};
  if (auto stored = LoadWindowSize(size_file)) size = *stored;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    size.width = std::min(size.width, area.width);
    size.height = std::min(size.height, area.height);
  }
  size.width = std::max(size.width, kMinWindowWidth);
  size.height = std::max(size.height, kMinWindowHeight);
  return size;
}

void DeliverDrop(Impl* s) {
  std::vector<std::string> paths = std::move(s->drag_paths);
  s->ForgetDrag();
  if (!paths.empty()) s->QueueScript(EventScript(kFileDropEvent, paths));
}

void HoldDrag(Impl* s, GdkDragContext* context) {
  if (s->drag_context == context) return;
  s->ForgetDrag();
  s->drag_context = GDK_DRAG_CONTEXT(g_object_ref(context));
}

// Runs before WebKit's own handler, which still gets the data for the page's drop events.
void OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                        guint, guint, gpointer user) {
  Impl* s = Self(user);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) {
    return;
  }
  bool pending = s->drop_pending && s->drag_context == context;
  HoldDrag(s, context);
  std::string list;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) list += std::string(*u) + "\n";
  g_strfreev(uris);
  s->drag_paths = UriListToPaths(list);
  if (pending) DeliverDrop(s);
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  Impl* s = Self(user);
  if (s->drag_context == context && !s->drag_paths.empty()) {
    DeliverDrop(s);
  } else {
    HoldDrag(s, context);
    s->drop_pending = true;  // the data is still on its way
  }
  return FALSE;  // WebKit finishes the drop
}

WebKitUserContentManager* BridgeContent(Impl* s) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(BridgeScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-received::") + kBridgeHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnScriptMessage), s);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandlerName);
  return content;
}

void ConfigureSettings(WebKitWebView* view, bool smoke) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // A screenshot of the X window sees only what is drawn without GL compositing.
  if (smoke) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
}

}  // namespace

void GtkShell::Impl::ForgetDrag() {
  if (drag_context) g_object_unref(drag_context);
  drag_context = nullptr;
  drag_paths.clear();
  drop_pending = false;
}

void GtkShell::Impl::BuildWindow() {
  // Ephemeral: the page keeps nothing on disk.
  context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kPageScheme, ServePage, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, or the page's module scripts are refused.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  WebKitUserContentManager* content = BridgeContent(this);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  ConfigureSettings(view, !smoke_path.empty());
  GdkRGBA white = {1.0, 1.0, 1.0, 1.0};
  webkit_web_view_set_background_color(view, &white);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(OnDragDataReceived), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(OnDragDrop), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, kWindowTitle);
  last_size = OpeningSize(size_file);
  gtk_window_set_default_size(w, last_size.width, last_size.height);
  gtk_window_set_resizable(w, TRUE);
  GdkGeometry limits = {};
  limits.min_width = kMinWindowWidth;
  limits.min_height = kMinWindowHeight;
  gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), this);
}

}  // namespace drovelin
