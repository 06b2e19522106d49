#pragma once

#include <cstdint>
#include <string>

#include <gtkmm/box.h>
#include <sigc++/signal.h>

namespace korvela::browser {

// The embedded browser as the windows see it. The real one lives in the engine
// module; windows only call these operations and subscribe to the signals, so
// their handlers can be driven by a fake in tests.
//
// Every operation does nothing until the browser has been created.
class WebBrowser {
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
  virtual void OpenDefaultDownloadDialog() = 0;

  sigc::signal<void()>& signal_after_created() { return after_created_; }
  sigc::signal<void(std::int64_t, const std::string&)>& signal_initialization_error() {
    return initialization_error_;
  }

 private:
  std::string default_url_;
  sigc::signal<void()> after_created_;
  sigc::signal<void(std::int64_t, const std::string&)> initialization_error_;
};

}  // namespace korvela::browser
