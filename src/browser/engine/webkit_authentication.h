#pragma once

#include <webkit/webkit.h>

#include "browser/authentication_request.h"
#include "toolkit/glib_ptr.h"

namespace korvela::browser::engine {

// Holds a reference to the engine's request until it is answered; the
// reference takes the place of a deferral.
class WebKitAuthentication final : public AuthenticationRequest {
 public:
  WebKitAuthentication(WebKitAuthenticationRequest* request, std::string uri);
  ~WebKitAuthentication() override;
  WebKitAuthentication(const WebKitAuthentication&) = delete;
  WebKitAuthentication& operator=(const WebKitAuthentication&) = delete;

  std::string Uri() const override { return uri_; }
  void Authenticate(const std::string& user_name, const std::string& password) override;
  void Cancel() override;
  bool Answered() const override { return !request_; }

  // Whether the dialog of user name and password fits this request.
  static bool AsksForPassword(WebKitAuthenticationRequest* request);

 private:
  toolkit::GObjectRef<WebKitAuthenticationRequest> request_;
  std::string uri_;
};

}  // namespace korvela::browser::engine
