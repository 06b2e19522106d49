#pragma once

#include <string>

#include "browser/gtk/web_browser.h"

namespace korvela::test {

// Entry points of the test build of the engine module, looked up by name in
// the loaded module.

// Accepts the certificate in `certificate_file` (PEM) for `host` in the
// network session of `browser`, although no trusted authority issued it, so
// that the browser can reach loopback HTTPS servers that use the test
// certificate. False, with a reason in `error`, when the certificate cannot
// be read or the browser has no session.
using TrustCertificateForHostFunction = bool (*)(browser::WebBrowser& browser, const std::string& certificate_file,
                                                 const std::string& host, std::string& error);
inline constexpr const char* kTrustCertificateForHostSymbol = "korvela_engine_trust_certificate_for_host";

}  // namespace korvela::test
