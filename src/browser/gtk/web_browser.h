#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtkmm/box.h>
#include <sigc++/signal.h>

#include "browser/authentication_request.h"
#include "browser/download_offer.h"

namespace korvela::browser {

// The embedded browser as the windows see it. The real one lives in the engine
// module; windows only call these operations and subscribe to the signals, so
// their handlers can be driven by a fake in tests.
//
// A page's request to open an address in a new window. A handler that takes
// care of it marks it handled; no second window is ever opened.
struct NewWindowRequest {
  std::string uri;
  bool handled = false;
};

// A page that could not be loaded, for which the browser shows its own page:
// the address the navigation set out for, where it failed, and what the page
// says of it.
struct FailedLoad {
  std::string start;
  std::string address;
  std::string title;
  std::string cause;
};

// Every operation does nothing until the browser has been created.
//
// The browser keeps no downloads: a response it will not show is offered to
// the program (signal_download_offered), and it takes one back when asked
// (DownloadTaker).
class WebBrowser : public DownloadTaker {
 public:
  virtual ~WebBrowser() = default;

  // Creates the view inside host. Success is reported through
  // signal_after_created(), after which the browser opens DefaultURL when it is
  // not empty; failure is reported through signal_initialization_error().
  virtual void CreateBrowser(Gtk::Box& host) = 0;
  virtual bool Initialized() const = 0;

  void SetDefaultURL(std::string url) { default_url_ = std::move(url); }
  const std::string& DefaultURL() const { return default_url_; }

  // Makes the view fill its host.
  virtual void SizeToHost() = 0;
  virtual void SetUserAgent(const std::string& user_agent) = 0;
  // Starts loading the address; an empty or invalid address is refused and
  // nothing changes.
  virtual void Navigate(const std::string& url) = 0;
  // The page's current status text: the target of the link under the pointer,
  // or empty.
  virtual std::string StatusBarText() const = 0;
  // Asks for the downloads dialog through signal_download_dialog_requested().
  virtual void OpenDefaultDownloadDialog() = 0;

  sigc::signal<void()>& signal_after_created() { return after_created_; }
  sigc::signal<void(std::int64_t, const std::string&)>& signal_initialization_error() { return initialization_error_; }
  sigc::signal<void()>& signal_navigation_starting() { return navigation_starting_; }
  // The HTTP status of the finished navigation, 0 when there was no answer.
  sigc::signal<void(int)>& signal_navigation_completed() { return navigation_completed_; }
  // StatusBarText() has changed.
  sigc::signal<void()>& signal_status_bar_text_changed() { return status_bar_text_changed_; }
  sigc::signal<void(NewWindowRequest&)>& signal_new_window_requested() { return new_window_requested_; }
  sigc::signal<void()>& signal_server_certificate_error_detected() { return certificate_error_; }
  // After the page's own load failed and the browser's page for it is shown.
  sigc::signal<void(const FailedLoad&)>& signal_load_failed() { return load_failed_; }
  sigc::signal<void()>& signal_document_title_changed() { return document_title_changed_; }
  sigc::signal<void()>& signal_download_dialog_requested() { return download_dialog_requested_; }
  // A site asks for a user name and password; the request stays open until
  // the holder answers it.
  sigc::signal<void(std::shared_ptr<AuthenticationRequest>)>& signal_basic_authentication_requested() {
    return authentication_requested_;
  }
  // A response became a download. The handler answers an engine-only offer
  // before it returns; an offer nobody takes is dropped.
  sigc::signal<void(DownloadOffer&)>& signal_download_offered() { return download_offered_; }

 private:
  std::string default_url_;
  sigc::signal<void()> after_created_;
  sigc::signal<void(std::int64_t, const std::string&)> initialization_error_;
  sigc::signal<void()> navigation_starting_;
  sigc::signal<void(int)> navigation_completed_;
  sigc::signal<void()> status_bar_text_changed_;
  sigc::signal<void(NewWindowRequest&)> new_window_requested_;
  sigc::signal<void()> certificate_error_;
  sigc::signal<void(const FailedLoad&)> load_failed_;
  sigc::signal<void()> document_title_changed_;
  sigc::signal<void()> download_dialog_requested_;
  sigc::signal<void(std::shared_ptr<AuthenticationRequest>)> authentication_requested_;
  sigc::signal<void(DownloadOffer&)> download_offered_;
};

}  // namespace korvela::browser
