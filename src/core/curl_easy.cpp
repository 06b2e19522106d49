#include "core/curl_easy.h"

#include "core/curl_body.h"

namespace korvela::core {

CurlHandle::CurlHandle() {
  InitCurlOnce();
  easy_.reset(curl_easy_init());
}

void CurlHandle::Reset() {
  if (easy_) curl_easy_reset(easy_.get());
  ok_ = true;
}

CurlHandle& CurlHandle::Apply(const CurlRequestRules& rules) {
  Set(CURLOPT_URL, rules.address.c_str());
  Set(CURLOPT_HTTPGET, 1L);
  Set(CURLOPT_PROTOCOLS_STR, rules.protocols);
  if (rules.redirect_protocols) {
    Set(CURLOPT_REDIR_PROTOCOLS_STR, rules.redirect_protocols);
    Set(CURLOPT_FOLLOWLOCATION, 1L);
    Set(CURLOPT_MAXREDIRS, rules.max_redirects);
  } else {
    Set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (rules.http_version != CURL_HTTP_VERSION_NONE) Set(CURLOPT_HTTP_VERSION, rules.http_version);
  if (!rules.user_agent.empty()) Set(CURLOPT_USERAGENT, rules.user_agent.c_str());
  Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  Set(CURLOPT_SSL_VERIFYPEER, 1L);
  Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!rules.ca_file.empty()) Set(CURLOPT_CAINFO, rules.ca_file.c_str());
  return Set(CURLOPT_NOSIGNAL, 1L);
}

long CurlHandle::ResponseCode() const {
  long status = 0;
  if (easy_ && curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  return status;
}

}  // namespace korvela::core
