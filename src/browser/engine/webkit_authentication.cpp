#include "browser/engine/webkit_authentication.h"

namespace korvela::browser::engine {

WebKitAuthentication::WebKitAuthentication(WebKitAuthenticationRequest* request, std::string uri)
    : request_(toolkit::GObjectRef<WebKitAuthenticationRequest>::Share(request)), uri_(std::move(uri)) {}

WebKitAuthentication::~WebKitAuthentication() { Cancel(); }

bool WebKitAuthentication::AsksForPassword(WebKitAuthenticationRequest* request) {
  switch (webkit_authentication_request_get_scheme(request)) {
    case WEBKIT_AUTHENTICATION_SCHEME_DEFAULT:
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC:
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST:
    case WEBKIT_AUTHENTICATION_SCHEME_HTML_FORM:
    case WEBKIT_AUTHENTICATION_SCHEME_NTLM:
      return true;
    default:
      return false;
  }
}

void WebKitAuthentication::Authenticate(const std::string& user_name, const std::string& password) {
  if (!request_) return;
  // For this request only: the engine is told not to keep the credential.
  WebKitCredential* credential =
      webkit_credential_new(user_name.c_str(), password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
  webkit_authentication_request_authenticate(request_.get(), credential);
  webkit_credential_free(credential);
  request_.reset();
}

void WebKitAuthentication::Cancel() {
  if (!request_) return;
  webkit_authentication_request_cancel(request_.get());
  request_.reset();
}

}  // namespace korvela::browser::engine
