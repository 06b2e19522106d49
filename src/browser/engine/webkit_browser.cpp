#include "browser/engine/webkit_browser.h"

#include <strings.h>

#include "browser/engine/webkit_authentication.h"

namespace korvela::browser::engine {
namespace {

// The HTTP status of the page now shown, 0 when no answer came.
int MainResourceStatus(WebKitWebView* view) {
  auto* resource = webkit_web_view_get_main_resource(view);
  auto* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  return response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
}

bool IsAttachment(WebKitURIResponse* response) {
  auto* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  while (*disposition == ' ') ++disposition;
  return strncasecmp(disposition, "attachment", 10) == 0;
}

}  // namespace

WebKitBrowser::WebKitBrowser(WebKitNetworkSession* session, std::shared_ptr<DownloadList> downloads)
    : session_(session), downloads_(std::move(downloads)) {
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
  // The page's own content is not exposed to assistive technologies by this
  // toolkit version; the view at least says what it is.
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, "Web page", -1);

  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(OnTlsError), this);
  g_signal_connect(view_, "mouse-target-changed", G_CALLBACK(OnMouseTargetChanged), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(OnTitleChanged), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(OnAuthenticate), this);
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

void WebKitBrowser::OpenDefaultDownloadDialog() {
  if (view_) signal_download_dialog_requested().emit();
}

void WebKitBrowser::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    const char* uri = webkit_web_view_get_uri(view);
    browser.in_error_page_ = !browser.error_page_uri_.empty() && uri && browser.error_page_uri_ == uri;
    browser.error_page_uri_.clear();
    if (!browser.in_error_page_) browser.signal_navigation_starting().emit();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (browser.in_error_page_) {
      browser.in_error_page_ = false;
      return;
    }
    browser.signal_navigation_completed().emit(MainResourceStatus(view));
  }
}

gboolean WebKitBrowser::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  // The engine shows no error page for a load that was cancelled or turned
  // into a download.
  const bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                     g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  browser.error_page_uri_ = quiet || !uri ? std::string() : std::string(uri);
  return FALSE;
}

gboolean WebKitBrowser::OnTlsError(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer self) {
  static_cast<WebKitBrowser*>(self)->signal_server_certificate_error_detected().emit();
  // Not handled: the engine refuses the page, with no way past it.
  return FALSE;
}

void WebKitBrowser::OnMouseTargetChanged(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  std::string text;
  if (webkit_hit_test_result_context_is_link(hit)) {
    if (const char* uri = webkit_hit_test_result_get_link_uri(hit)) text = uri;
  }
  if (text == browser.status_text_) return;
  browser.status_text_ = text;
  browser.signal_status_bar_text_changed().emit();
}

GtkWidget* WebKitBrowser::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  NewWindowRequest request;
  if (auto* uri_request = webkit_navigation_action_get_request(action)) {
    if (const char* uri = webkit_uri_request_get_uri(uri_request)) request.uri = uri;
  }
  browser.signal_new_window_requested().emit(request);
  // No second view exists; whatever the handler did happens in this one.
  return nullptr;
}

gboolean WebKitBrowser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Only documents reach this decision, in the page or in one of its frames;
  // what none of them can show is saved, as a browser does.
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  auto* response = webkit_response_policy_decision_get_response(response_decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response_decision) && !IsAttachment(response)) {
    return FALSE;
  }
  webkit_policy_decision_download(decision);
  return TRUE;
}

void WebKitBrowser::OnTitleChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<WebKitBrowser*>(self)->signal_document_title_changed().emit();
}

gboolean WebKitBrowser::OnAuthenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  if (!WebKitAuthentication::AsksForPassword(request) || browser.signal_basic_authentication_requested().empty()) {
    return FALSE;  // the engine's own handling
  }
  // The engine names only the origin that asks; when that is the page being
  // loaded, its full address says more.
  std::string uri;
  if (auto* origin = webkit_authentication_request_get_security_origin(request)) {
    gchar* text = webkit_security_origin_to_string(origin);
    uri = text ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
  }
  const char* page = webkit_web_view_get_uri(view);
  if (page && !uri.empty() && !webkit_authentication_request_is_for_proxy(request) &&
      webkit_web_view_is_loading(view) && std::string(page).rfind(uri, 0) == 0) {
    uri = page;
  }
  browser.signal_basic_authentication_requested().emit(std::make_shared<WebKitAuthentication>(request, uri));
  return TRUE;
}

}  // namespace korvela::browser::engine
