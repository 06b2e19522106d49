// The test build's entry point that trusts a certificate for a host. It is
// built only into tests/engine's module; the shipped module has no way to
// trust anything its authorities did not sign.

#include <webkit/webkit.h>

#include <type_traits>

#include "browser/engine/webkit_browser.h"
#include "engine_test_hooks.h"

extern "C" __attribute__((visibility("default"))) bool korvela_engine_trust_certificate_for_host(
    korvela::browser::WebBrowser& browser, const std::string& certificate_file, const std::string& host,
    std::string& error) {
  // Every browser this module hands out is one of its own.
  auto* webkit = dynamic_cast<korvela::browser::engine::WebKitBrowser*>(&browser);
  if (!webkit || !webkit->Session()) {
    error = "The browser has no network session of the web engine.";
    return false;
  }
  GError* load_error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificate_file.c_str(), &load_error);
  if (!certificate) {
    error = load_error && load_error->message ? load_error->message : "The certificate could not be read.";
    if (load_error) g_error_free(load_error);
    return false;
  }
  webkit_network_session_allow_tls_certificate_for_host(webkit->Session(), certificate, host.c_str());
  g_object_unref(certificate);
  return true;
}

// The signature the tests look the entry point up with.
static_assert(std::is_same_v<decltype(&korvela_engine_trust_certificate_for_host),
                             korvela::test::TrustCertificateForHostFunction>);
