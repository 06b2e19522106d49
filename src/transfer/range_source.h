#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/curl_easy.h"
#include "transfer/curl_pump.h"
#include "transfer/link_header.h"
#include "transfer/transfer_request.h"

namespace korvela::transfer {

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> ParseContentRange(std::string_view text);

// What the part holds, for the check of an answer to a ranged request.
struct Expectation {
  // Bytes from `offset` on were asked for, with If-Range and this validator.
  bool range_sent = false;
  std::uint64_t offset = 0;
  // The range ends before this byte; open to the end of the file when
  // empty.
  std::optional<std::uint64_t> end;
  std::string etag;
  std::string last_modified;
  std::optional<std::uint64_t> total;
  // The part is an earlier download's, to be continued only when the server
  // confirms that it is the same file, of the same size.
  bool candidate = false;
  // The address is another copy of the file (a mirror): its validators are
  // its own, so no If-Range is sent and only the range's start and the
  // file's size are checked. Its redirects never lead from HTTPS to plain
  // HTTP, nor, unless `local_network_allowed`, does any of its connections
  // reach this computer or the local network, whatever its name resolves to.
  bool other_copy = false;
  bool local_network_allowed = false;
};

// The final answer's headers, judged against what the part holds.
struct Answer {
  enum class Kind {
    Whole,     // the body is the file from byte 0 (200, or a 206 of all of it)
    Rest,      // the body continues the part at `offset`
    Complete,  // 416 for a part that is whole already
    Mismatch,  // not this file, or not the asked-for range: start over
    Refused,   // any other status
  };
  Kind kind = Kind::Refused;
  long status = 0;
  std::optional<std::uint64_t> total;
  std::string address;             // after redirects
  std::string primary_ip;          // the address of the server that answered
  bool insecure_redirect = false;  // HTTPS led to plain HTTP
  std::string etag;
  std::string last_modified;
  bool accepts_ranges = false;  // Accept-Ranges: bytes
  // The values of its Link headers, in order (at most kMaxLinkHeaderBytes).
  std::vector<std::string> links;
  // The Link headers of the redirects that led to it, in order, each with
  // the address that sent it on; within the same cap as its own.
  std::vector<AnsweredLinks> redirect_links;
  // Its RFC 3230 Digest header, as sent (ReadDigestHeader reads it).
  std::string digest;
};

// One address fetched with ranged GETs over HTTP/1.1: it asks for the rest
// of the file from an offset, with If-Range, follows redirects hop by hop
// with the Referer a browser would send each, checks each final answer
// (status, Content-Range's start and total, the validators) and hands the
// body to its receiver. Its requests run on the program's CurlPump: the
// receiver is called on the pump's thread while Fetch waits.
class RangeSource {
 public:
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Once per request, when the final answer's headers are in (or at its
    // end when it had no body). False: the body is not to be kept.
    virtual bool OnAnswer(const Answer& answer) = 0;
    // A piece of the body of an accepted answer. Returns how many bytes it
    // took; fewer ends the request.
    virtual std::size_t OnData(const char* data, std::size_t size) = 0;
    // About every quarter of a second and after each piece, once an answer
    // is accepted. False ends the request.
    virtual bool OnTick(std::chrono::steady_clock::time_point now) = 0;
    // Whether the transfer is told to stop; asked on the pump's thread.
    virtual bool StopRequested() const = 0;
  };

  struct Result {
    CURLcode code = CURLE_OK;
    std::optional<Answer> answer;  // the final answer, when one came
    bool accepted = false;         // the receiver kept its body
    bool stopped = false;          // told to stop
    bool stalled = false;          // no data for the stall timeout
    std::uint64_t received = 0;    // body bytes of the accepted answer
    // Another copy's redirect was not followed: it led from HTTPS to plain
    // HTTP, or from outside to this computer or the local network.
    bool left_https = false;
    bool to_local_network = false;
  };

  RangeSource(TransferRequest request, const TransferOptions& options, std::chrono::milliseconds stall_timeout,
              std::shared_ptr<CurlPump> pump);
  // False when libcurl could not be set up.
  bool Ready() const { return ready_; }
  CURLM* Multi() const { return pump_->Multi(); }

  Result Fetch(const Expectation& expectation, Receiver& receiver);
  // Where the next Fetch starts: the request's address unless set otherwise.
  void StartAt(std::string address) { request_.address = std::move(address); }
  const std::string& Address() const { return request_.address; }

 private:
  CURLcode PerformFollowingRedirects();
  bool IsRedirect() const;
  void Judge();
  std::string Header(const char* name) const;
  // The values of the last answer's Link headers, as far as the cap on them
  // that the request's answers share allows.
  std::vector<std::string> LinkValues();
  bool SameFileAsThePart() const;

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnConnected(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);

  TransferRequest request_;
  long max_redirects_;
  std::chrono::milliseconds stall_timeout_;
  std::shared_ptr<CurlPump> pump_;
  core::CurlHandle easy_;
  core::CurlSlist headers_;
  bool ready_ = false;

  // Within one request.
  Expectation expectation_;
  Receiver* receiver_ = nullptr;
  Result result_;
  bool judged_ = false;
  bool redirect_ = false;
  std::uint64_t seen_received_ = 0;
  std::vector<AnsweredLinks> redirect_links_;
  std::size_t link_bytes_ = 0;
  std::chrono::steady_clock::time_point last_data_{};
};

}  // namespace korvela::transfer
