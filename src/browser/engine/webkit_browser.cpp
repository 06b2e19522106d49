#include "browser/engine/webkit_browser.h"

#include <strings.h>

#include "browser/engine/webkit_authentication.h"
#include "browser/engine/webkit_failed_load.h"
#include "browser/engine/webkit_page_snapshot.h"
#include "browser/engine/webkit_cookies.h"
#include "browser/navigation_trail.h"
#include "browser/authentication_address.h"
#include "core/web_address.h"

namespace korvela::browser::engine {
namespace {

// The HTTP status of the page now shown, 0 when no answer came.
int MainResourceStatus(WebKitWebView* view) {
  auto* resource = webkit_web_view_get_main_resource(view);
  auto* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  return response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
}

// Where a page or one of its frames may go: web addresses, and what the
// engine and pages build themselves (about:blank, inline data, blobs).
// Local files and other schemes are refused.
bool MayNavigate(const std::string& uri) {
  const auto scheme = core::AddressScheme(uri);
  return core::IsWebAddress(uri) || scheme == "about" || scheme == "data" || scheme == "blob";
}

bool IsAttachment(WebKitURIResponse* response) {
  auto* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  while (*disposition == ' ') ++disposition;
  return strncasecmp(disposition, "attachment", 10) == 0;
}

}  // namespace

namespace {

std::uint64_t NextBrowserId() {
  static std::uint64_t next = 0;
  return ++next;
}

}  // namespace

WebKitBrowser::WebKitBrowser(WebKitNetworkSession* session, std::shared_ptr<EngineDownloads> downloads,
                             std::shared_ptr<WebKitDownloads> engine_downloads)
    : session_(toolkit::GObjectRef<WebKitNetworkSession>::Share(session)),
      downloads_(std::move(downloads)),
      engine_downloads_(std::move(engine_downloads)),
      id_(NextBrowserId()) {}

WebKitBrowser::~WebKitBrowser() {
  guard_.Revoke();
  answer_timer_.disconnect();
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  engine_downloads_->StopServing(view_.get());
}

void WebKitBrowser::CreateBrowser(Gtk::Box& host) {
  if (view_) return;
  if (!session_) {
    signal_initialization_error().emit(-1, "The web engine's environment is not ready.");
    return;
  }
  auto* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session_.get(), nullptr));
  view_ = toolkit::GObjectRef<WebKitWebView>::Sink(WEBKIT_WEB_VIEW(widget));
  gtk_widget_set_hexpand(widget, TRUE);
  gtk_widget_set_vexpand(widget, TRUE);
  gtk_widget_set_focusable(widget, TRUE);
  // The page's own content is not exposed to assistive technologies by this
  // toolkit version; the view at least says what it is.
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, "Web page", -1);

  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_.get(), "load-failed-with-tls-errors", G_CALLBACK(OnTlsError), this);
  g_signal_connect(view_.get(), "mouse-target-changed", G_CALLBACK(OnMouseTargetChanged), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_.get(), "notify::title", G_CALLBACK(OnTitleChanged), this);
  g_signal_connect(view_.get(), "authenticate", G_CALLBACK(OnAuthenticate), this);
  if (downloads_) {
    engine_downloads_->Serve(view_.get(), downloads_, [this](const std::string& uri) { return OfferEngineSaved(uri); });
  }
  gtk_box_append(host.gobj(), widget);

  signal_after_created().emit();
  if (!DefaultURL().empty()) Navigate(DefaultURL());
}

void WebKitBrowser::SizeToHost() {
  // The view is an ordinary child of its host and expands to fill it; asking
  // for a new allocation is all that is needed.
  if (view_) gtk_widget_queue_resize(GTK_WIDGET(view_.get()));
}

void WebKitBrowser::SetUserAgent(const std::string& user_agent) {
  if (!view_) return;
  webkit_settings_set_user_agent(webkit_web_view_get_settings(view_.get()), user_agent.c_str());
}

void WebKitBrowser::Navigate(const std::string& url) {
  if (!view_ || url.empty()) return;
  // The engine trusts what the program asks for more than what a page asks
  // for (a page may not open local files, the program may): only web
  // addresses are opened, whoever passed them on.
  if (!core::IsWebAddress(url) || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return;
  // The catalogue's choices are the user's; a page's request for a new
  // window is the user's only when it came from a click.
  const NavigationAsker asker = !new_window_gesture_   ? NavigationAsker::Program
                                : *new_window_gesture_ ? NavigationAsker::UserInPage
                                                       : NavigationAsker::Page;
  webkit_web_view_load_uri(view_.get(), url.c_str());
  // The engine has the address now as it writes it in its decision.
  const char* pending = webkit_web_view_get_uri(view_.get());
  const std::string address = pending ? pending : url;
  if (asker != NavigationAsker::Page) permission_.UserAsked(address);
  program_navigation_.emplace(address, asker);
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
    browser.tls_failed_ = false;
    if (!browser.in_error_page_) {
      browser.WaitForAnswer();
      // A new page: the view no longer stands for a failed one.
      gtk_accessible_reset_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
      browser.trail_.PageLoadStarted(uri ? uri : "");
      browser.signal_navigation_starting().emit();
    }
  } else if (event == WEBKIT_LOAD_REDIRECTED) {
    if (const char* uri = webkit_web_view_get_uri(view)) browser.trail_.PageRedirected(uri);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    browser.answer_timer_.disconnect();
    if (const char* uri = webkit_web_view_get_uri(view)) browser.committed_uri_ = uri;
    // Only now is there a new page: a load that ended as a download left the
    // old one on screen. And only a page the user opened counts as new for
    // the downloads a page may start by itself.
    const auto& page = browser.trail_.PageNavigation();
    if (page && page->ByUser()) ++browser.page_serial_;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    browser.answer_timer_.disconnect();
    if (browser.in_error_page_) {
      browser.in_error_page_ = false;
      return;
    }
    browser.signal_navigation_completed().emit(MainResourceStatus(view));
  }
}

gboolean WebKitBrowser::OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  browser.answer_timer_.disconnect();
  // The load this program stopped because no answer came is a failure of
  // its own; the engine reports it as cancelled.
  const bool timed_out = std::exchange(browser.timed_out_, false);
  toolkit::GErrorSlot timeout;
  if (timed_out) {
    g_set_error_literal(timeout.Out(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "The server did not answer.");
    error = const_cast<GError*>(timeout.Get());
  }
  // The engine shows no error page for a load that was cancelled or turned
  // into a download.
  const bool quiet = !timed_out && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                    g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                    WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  browser.error_page_uri_ = quiet || !uri ? std::string() : std::string(uri);
  if (quiet || !uri) return FALSE;
  // The program's own page says what happened and offers to try again; a
  // certificate the engine does not trust is never offered to be passed.
  const auto shown = ShowFailedLoadPage(view, uri, error, browser.tls_failed_);
  browser.tls_failed_ = false;
  if (!shown) return FALSE;
  // The page's content is not on the accessibility bus with this toolkit:
  // the view itself tells a screen reader what the page says.
  const std::string description = shown->title + ". " + shown->cause + " " + shown->advice;
  gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, description.c_str(), -1);
  const auto& page = browser.trail_.PageNavigation();
  browser.signal_load_failed().emit(FailedLoad{page ? page->start : std::string(uri), uri, shown->title, shown->cause});
  return TRUE;
}

gboolean WebKitBrowser::OnTlsError(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer self) {
  static_cast<WebKitBrowser*>(self)->tls_failed_ = true;
  static_cast<WebKitBrowser*>(self)->signal_server_certificate_error_detected().emit();
  // Not handled: the engine refuses the page, with no way past it.
  return FALSE;
}

void WebKitBrowser::WaitForAnswer() {
  answer_timer_.disconnect();
  timed_out_ = false;
  // The engine itself waits for ever on a server that takes the connection
  // and never answers; the user is told after a while instead.
  answer_timer_ = Glib::signal_timeout().connect_seconds(
      [this] {
        timed_out_ = true;
        if (view_) webkit_web_view_stop_loading(view_.get());
        return false;
      },
      kAnswerWaitSeconds);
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
  browser.new_window_gesture_ = webkit_navigation_action_is_user_gesture(action) != FALSE;
  browser.signal_new_window_requested().emit(request);
  browser.new_window_gesture_.reset();
  // No second view exists; whatever the handler did happens in this one.
  return nullptr;
}

gboolean WebKitBrowser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !MayNavigate(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A request for a new window comes back here as a navigation of this
    // view (Navigate()), which is followed then.
    // The program's page for a failed load is no navigation of the page's.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && browser.error_page_uri_ != uri) {
      browser.OnNavigationDecided(action, uri);
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Only documents reach this decision, in the page or in one of its frames;
  // what none of them can show is saved, as a browser does.
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  auto* response = webkit_response_policy_decision_get_response(response_decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response_decision) && !IsAttachment(response)) {
    return FALSE;
  }
  const char* response_uri = webkit_uri_response_get_uri(response);
  if (!response_uri || !core::IsWebAddress(response_uri)) {
    // Only what came from a web server is saved, never a local file.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  browser.HandOverDownload(decision, response_decision);
  return TRUE;
}

void WebKitBrowser::OnNavigationDecided(WebKitNavigationAction* action, const std::string& uri) {
  if (webkit_navigation_action_is_redirect(action)) {
    trail_.Redirected(uri);
    return;
  }
  NavigationAsker asker = NavigationAsker::Page;
  if (program_navigation_ && program_navigation_->first == uri) {
    // Navigate() has noted what the user asked for.
    asker = program_navigation_->second;
    program_navigation_.reset();
  } else if (webkit_navigation_action_is_user_gesture(action)) {
    asker = NavigationAsker::UserInPage;
    permission_.UserAsked(uri);
  }
  trail_.Started(uri, asker);
}

// A download the program fetches itself: a plain GET of a web address
// that needed no password. Anything else stays with the engine, which
// alone can repeat a form's POST or answer a password challenge.
bool WebKitBrowser::TakesOver(WebKitURIRequest* request, const std::string& address) const {
  if (!core::IsWebAddress(address)) return false;
  const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
  if (method && g_ascii_strcasecmp(method, "GET") != 0) return false;
  const auto origin = core::OriginOf(address);
  return !origin || !authenticated_origins_.count(core::OriginText(*origin));
}

void WebKitBrowser::HandOverDownload(WebKitPolicyDecision* decision, WebKitResponsePolicyDecision* response_decision) {
  auto* request = webkit_response_policy_decision_get_request(response_decision);
  auto* response = webkit_response_policy_decision_get_response(response_decision);
  const char* request_uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* response_uri = webkit_uri_response_get_uri(response);
  DownloadOffer offer;
  offer.address = response_uri ? response_uri : "";
  const bool top_frame = webkit_response_policy_decision_is_main_frame_main_resource(response_decision) != FALSE;
  // Where the navigation set out for, however it was started: a click, a
  // script, a refresh or the program.
  const auto navigation = trail_.NavigationAt(request_uri ? request_uri : offer.address, top_frame);
  offer.source = core::IsWebAddress(navigation.start) ? navigation.start : offer.address;
  if (const char* suggested = webkit_uri_response_get_suggested_filename(response)) offer.suggested_name = suggested;
  if (offer.suggested_name.empty()) offer.suggested_name = core::AddressFileName(offer.address);
  // What the program opened has no page behind it, as what a user types
  // into a browser; otherwise the page and every address of the way are to
  // be of one site for the cookies that stay on their site.
  const bool by_program = navigation.asker == NavigationAsker::Program;
  if (!by_program) offer.referrer = committed_uri_;
  CookieContext cookies;
  cookies.same_site =
      by_program || committed_uri_.empty() ||
      (SameSiteAddresses(committed_uri_, offer.source) && SameSiteAddresses(committed_uri_, offer.address));
  cookies.top_level_get = top_frame;
  AddPermissionFields(offer, navigation.start);

  if (!TakesOver(request, offer.address)) {
    // Only the engine can repeat the request: it starts now, or waits for
    // the user and comes back through TakeBackDownload.
    offer.engine_only = true;
    signal_download_offered().emit(offer);
    if (offer.start_now) {
      engine_downloads_->ExpectSource(request_uri ? request_uri : offer.address, offer.source);
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return;
  }
  webkit_policy_decision_ignore(decision);
  // The program's own request goes with the cookies the engine would send
  // and the page it came from; the offer is made once both are read.
  const std::string address = offer.address;  // read before the offer moves into the callback
  CookiesFor(session_.get(), address, cookies,
             guard_.Guarded([this, offer = std::move(offer)](std::vector<std::string> lines) mutable {
               offer.cookies = std::move(lines);
               if (!view_) return;
               SnapshotPage(view_.get(),
                            guard_.Guarded([this, offer = std::move(offer)](downloads::PageSnapshot page) mutable {
                              offer.page = std::move(page);
                              signal_download_offered().emit(offer);
                            }));
             }));
}

void WebKitBrowser::AddPermissionFields(DownloadOffer& offer, const std::string& start) {
  offer.user_asked = permission_.TakeAsked(start);
  offer.browser_id = id_;
  offer.page_serial = page_serial_;
  offer.taker = this;
  offer.taker_watch = guard_.Watch();
}

bool WebKitBrowser::OfferEngineSaved(const std::string& uri) {
  // Only the engine can fetch what the page saves itself; the offer goes
  // through the same rule as every other download a page starts.
  DownloadOffer offer;
  offer.address = uri;
  offer.source = uri;
  offer.suggested_name = core::IsWebAddress(uri) ? core::AddressFileName(uri) : std::string();
  offer.referrer = committed_uri_;
  offer.engine_only = true;
  AddPermissionFields(offer, uri);
  signal_download_offered().emit(offer);
  return offer.start_now;
}

bool WebKitBrowser::TakeBackDownload(const std::string& address, std::shared_ptr<EngineDownload> report) {
  if (!view_) return false;
  engine_downloads_->Adopt(address, std::move(report));
  webkit_web_view_download_uri(view_.get(), address.c_str());
  return true;
}

void WebKitBrowser::OnTitleChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<WebKitBrowser*>(self)->signal_document_title_changed().emit();
}

gboolean WebKitBrowser::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
  auto& browser = *static_cast<WebKitBrowser*>(self);
  if (!WebKitAuthentication::AsksForPassword(request) || browser.signal_basic_authentication_requested().empty()) {
    return FALSE;  // the engine's own handling
  }
  // The dialog names the origin that asks, as the engine gives it.
  std::string uri;
  if (auto* origin = webkit_authentication_request_get_security_origin(request)) {
    uri = toolkit::TakeString(webkit_security_origin_to_string(origin));
    webkit_security_origin_unref(origin);
  }
  if (const auto origin = core::OriginOf(uri); origin && !webkit_authentication_request_is_for_proxy(request)) {
    // What this origin serves needs a password the engine holds: its
    // downloads stay with the engine.
    browser.authenticated_origins_.insert(core::OriginText(*origin));
  }
  if (!uri.empty() && !webkit_authentication_request_is_for_proxy(request)) uri = AuthenticationAddress(uri);
  browser.signal_basic_authentication_requested().emit(std::make_shared<WebKitAuthentication>(request, uri));
  return TRUE;
}

}  // namespace korvela::browser::engine
