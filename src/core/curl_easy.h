#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace korvela::core {

// Owning pointers for libcurl's handles.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// What every request of ours sets the same way, with the parts that differ
// from one kind of request to the next.
struct CurlRequestRules {
  std::string address;
  // The schemes the address may have, and those a redirect may lead to;
  // no redirect protocols means redirects are not followed.
  const char* protocols = "http,https";
  const char* redirect_protocols = nullptr;
  long max_redirects = 0;
  // CURL_HTTP_VERSION_NONE leaves the choice to libcurl.
  long http_version = CURL_HTTP_VERSION_NONE;
  // Empty for libcurl's own (none).
  std::string user_agent;
  // A PEM file of trusted certificate authorities; empty for the system's.
  std::string ca_file;
};

// One libcurl easy handle, the only way our code makes one. Every request
// it runs is a GET with the server's certificate checked (trusted chain,
// matching host name), no credentials from ~/.netrc and no signals from the
// name look-ups (the requests run on worker threads).
class CurlHandle {
 public:
  // Sets up libcurl once for the process, then makes the handle; Get() is
  // null when libcurl could not make one.
  CurlHandle();

  CURL* Get() const { return easy_.get(); }
  explicit operator bool() const { return static_cast<bool>(easy_); }

  // Forgets every option but keeps the open connections, so the next request
  // to the same host needs no new handshake; Ok() is true again.
  void Reset();

  // Sets the shared options and those of `rules`.
  CurlHandle& Apply(const CurlRequestRules& rules);

  // Sets one option. Once one fails, the later ones are still tried but
  // Ok() stays false.
  template <typename Value>
  CurlHandle& Set(CURLoption option, Value value) {
    return Check(easy_ ? curl_easy_setopt(easy_.get(), option, value) : CURLE_FAILED_INIT);
  }
  // Records a result of a set-up step done elsewhere.
  CurlHandle& Check(CURLcode code) {
    ok_ = ok_ && code == CURLE_OK;
    return *this;
  }
  // Whether the handle exists and every option so far was taken.
  bool Ok() const { return ok_ && easy_; }

  // The final HTTP status of the last request, 0 when there was none.
  long ResponseCode() const;

 private:
  CurlEasy easy_;
  bool ok_ = true;
};

}  // namespace korvela::core
