#include "browser/engine/webkit_browser.h"

namespace korvela::browser::engine {

WebKitBrowser::WebKitBrowser(WebKitNetworkSession* session) : session_(session) {
  if (session_) g_object_ref(session_);
}

WebKitBrowser::~WebKitBrowser() {
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  if (session_) g_object_unref(session_);
}

void WebKitBrowser::CreateBrowser(Gtk::Box& host) {
  if (view_) return;
  if (!session_) {
    signal_initialization_error().emit(-1, "The web engine's environment is not ready.");
    return;
  }
  auto* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session_, nullptr));
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
  gtk_widget_set_hexpand(widget, TRUE);
  gtk_widget_set_vexpand(widget, TRUE);
  gtk_widget_set_focusable(widget, TRUE);
  gtk_box_append(host.gobj(), widget);

  signal_after_created().emit();
  if (!DefaultURL().empty()) Navigate(DefaultURL());
}

void WebKitBrowser::SizeToHost() {
  // The view is an ordinary child of its host and expands to fill it; asking
  // for a new allocation is all that is needed.
  if (view_) gtk_widget_queue_resize(GTK_WIDGET(view_));
}

void WebKitBrowser::SetUserAgent(const std::string& user_agent) {
  if (!view_) return;
  webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), user_agent.c_str());
}

void WebKitBrowser::Navigate(const std::string& url) {
  if (!view_ || url.empty()) return;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return;
  webkit_web_view_load_uri(view_, url.c_str());
}

}  // namespace korvela::browser::engine
