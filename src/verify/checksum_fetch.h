#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace korvela::verify {

// Settings for fetching checksum files. The program uses the defaults with
// the browser's user agent; tests hand in their own certificate authority.
struct ChecksumFetchOptions {
  // A PEM file of trusted certificate authorities; empty for the system's.
  std::string ca_file;
  std::string user_agent;
  // Time allowed to connect and finish the TLS handshake.
  std::chrono::seconds connect_timeout{10};
  // The request ends when nothing has arrived for this long.
  std::chrono::seconds read_timeout{15};
  // The whole request, redirects included, however steadily data arrives.
  std::chrono::seconds total_timeout{30};
  // A checksum list is small; a larger answer is not used.
  std::size_t max_body_bytes = 1024 * 1024;
  long max_redirects = 5;
  // The folders of pinned signing keys (see pinned_keys.h). With none, no
  // signature is looked for.
  std::vector<std::filesystem::path> key_folders;
  // Connections for some hosts go elsewhere (see core::SmallFetchRules):
  // tests serve vendors' host names from loopback. The program sets none.
  std::vector<std::string> connect_to{};
};

struct FetchedText {
  enum class Status {
    Ok,           // a 2xx answer with its whole body
    NotHttps,     // the address, or a redirect, was not https://
    TooLarge,     // the body is over max_body_bytes
    HttpError,    // the server answered with another status
    Unreachable,  // no answer: name look-up, connection, TLS or a time-out
    Stopped,      // the caller asked to stop
  };
  Status status = Status::Unreachable;
  long http_status = 0;
  std::string body;
  // The address that answered, after redirects; empty when nothing did.
  std::string final_address;
  // Every address the answer passed through, in order: the one asked for,
  // each redirect's target, the last one being final_address. A fetcher
  // that does not tell them leaves it empty.
  std::vector<std::string> hops;
  std::string error;
};

// Fetches one address's body as text.
class TextFetcher {
 public:
  virtual ~TextFetcher() = default;
  virtual FetchedText Fetch(const std::string& address) = 0;
};

// GET over HTTPS only (redirects too, followed one hop at a time so that
// every host on the way is known), with the server's certificate checked,
// no cookies and no credentials, the body capped and every stage timed. One
// client serves a whole lookup, so that addresses on one host share a
// connection. A stop requested ends a fetch under way within about a second.
class HttpsFetcher final : public TextFetcher {
 public:
  explicit HttpsFetcher(ChecksumFetchOptions options, std::stop_token stop = {});
  ~HttpsFetcher() override;
  HttpsFetcher(const HttpsFetcher&) = delete;
  HttpsFetcher& operator=(const HttpsFetcher&) = delete;

  FetchedText Fetch(const std::string& address) override;

 private:
  struct Handle;
  ChecksumFetchOptions options_;
  std::stop_token stop_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace korvela::verify
