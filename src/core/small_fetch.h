#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "core/curl_easy.h"

namespace korvela::core {

// One GET of a small body into memory (an update file, a checksum list),
// with the rules its caller chooses. A stop requested through `stop_token`
// ends a fetch under way within about a second, also while the server is
// silent.
struct SmallFetchRules {
  std::string address;
  std::string user_agent;
  // A PEM file of trusted certificate authorities; empty for the system's.
  std::string ca_file;
  // HTTPS for the address and for every redirect; otherwise http and https.
  bool https_only = false;
  // Zero: redirects are not followed.
  long max_redirects = 0;
  // An HTTP/1.0 request line instead of libcurl's choice.
  bool http_1_0 = false;
  // Every proxy off, those named in the environment too.
  bool no_proxy = false;
  // Time allowed to connect and finish the TLS handshake.
  std::chrono::seconds connect_timeout{30};
  // The request ends when nothing has arrived for this long.
  std::chrono::seconds read_timeout{90};
  // libcurl's low-speed rule over the read time-out as well: it judges an
  // average and so reacts late to a stall after some data, but bounds a
  // server that trickles a byte now and then.
  bool low_speed_rule = false;
  // The whole request, redirects included, however steadily data arrives.
  std::chrono::seconds total_timeout{300};
  // A larger body is not taken.
  std::size_t max_body_bytes = 1024 * 1024;
  std::stop_token stop_token;
  // Connections for some hosts go elsewhere, in libcurl's CONNECT_TO form
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"; the certificate is still checked
  // against the address's own host. Tests serve vendors' host names from
  // loopback servers this way; the program sets none.
  std::vector<std::string> connect_to{};
};

struct SmallFetchResult {
  enum class Status {
    Ok,           // a 2xx answer with its whole body
    NotSetUp,     // no client, or an option it did not take
    NotHttps,     // HTTPS only, and the address or a redirect was not https://
    TooLarge,     // the body is over max_body_bytes
    HttpError,    // another status, or too many redirects
    Unreachable,  // no answer: name look-up, connection, TLS or a time-out
    Stopped,      // the caller asked to stop
  };
  Status status = Status::Unreachable;
  // What libcurl said of the transfer, and whether the body passed the cap
  // as it arrived (a Content-Length over the cap is CURLE_FILESIZE_EXCEEDED).
  CURLcode curl_code = CURLE_OK;
  bool cut_at_limit = false;
  long http_status = 0;
  // The address that answered, after redirects.
  std::string final_address;
  // Where a redirect that was not followed (max_redirects 0) points,
  // resolved; empty for any other answer.
  std::string redirect_address;
  // What arrived: the whole body when the status is Ok.
  std::string body;
  // The reason in words when the status is not Ok.
  std::string error;
};

// Runs the fetch on `curl`, which is reset first: the open connections stay,
// so one handle serving several addresses on one host shakes hands once.
// Every request is a GET with the server's certificate checked, no cookies
// and no credentials (CurlHandle).
SmallFetchResult FetchSmallBody(CurlHandle& curl, const SmallFetchRules& rules);

}  // namespace korvela::core
