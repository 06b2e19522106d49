#include "transfer/range_source.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "browser/cross_site_request.h"
#include "core/web_address.h"
#include "transfer/link_header.h"
#include "transfer/local_network.h"

namespace korvela::transfer {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's receive buffer: large reads mean fewer calls per byte.
constexpr long kReceiveBufferBytes = 512 * 1024;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only lines of a Netscape cookie file: libcurl reads a few other words
// ("ALL", "FLUSH", ...) as commands to its cookie engine.
bool IsCookieLine(const std::string& line) {
  return std::count(line.begin(), line.end(), '\t') == 6 && line.find('\n') == std::string::npos;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  if (text.size() < 6 || strncasecmp(text.data(), "bytes ", 6) != 0) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  const auto first = ParseDecimal(text.substr(0, dash));
  const auto last = ParseDecimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  range.first = *first;
  range.last = *last;
  const auto total_text = text.substr(slash + 1);
  if (total_text != "*") {
    range.total = ParseDecimal(total_text);
    if (!range.total || *range.total <= range.last) return std::nullopt;
  }
  return range;
}

RangeSource::RangeSource(TransferRequest request, const TransferOptions& options,
                         std::chrono::milliseconds stall_timeout, std::shared_ptr<CurlPump> pump)
    : request_(std::move(request)),
      max_redirects_(options.max_redirects),
      stall_timeout_(stall_timeout),
      pump_(std::move(pump)) {
  if (!easy_ || !pump_ || !pump_->Multi()) return;
  core::CurlRequestRules rules;
  rules.address = request_.address;
  // Redirects are followed hop by hop (PerformFollowingRedirects), each
  // with the Referer a browser would send it.
  rules.http_version = static_cast<long>(CURL_HTTP_VERSION_1_1);
  rules.user_agent = options.user_agent;
  rules.ca_file = options.ca_file;
  easy_.Apply(rules);
  // No credentials carried to another host.
  easy_.Set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  easy_.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall_timeout_.count()));
  easy_.Set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  easy_.Set(CURLOPT_WRITEFUNCTION, &RangeSource::OnBody);
  easy_.Set(CURLOPT_WRITEDATA, this);
  easy_.Set(CURLOPT_NOPROGRESS, 0L);
  easy_.Set(CURLOPT_XFERINFOFUNCTION, &RangeSource::OnProgress);
  easy_.Set(CURLOPT_XFERINFODATA, this);
  easy_.Set(CURLOPT_PREREQFUNCTION, &RangeSource::OnConnected);
  easy_.Set(CURLOPT_PREREQDATA, this);
  // The cookie engine, empty, then the session's cookies: it applies their
  // domain, path, secure flag and expiry to every request, redirects
  // included, where a Cookie header would go to every host.
  easy_.Set(CURLOPT_COOKIEFILE, "");
  for (const auto& line : request_.cookies) {
    if (IsCookieLine(line)) easy_.Set(CURLOPT_COOKIELIST, line.c_str());
  }
  ready_ = easy_.Ok();
}

RangeSource::Result RangeSource::Fetch(const Expectation& expectation, Receiver& receiver) {
  CURL* h = easy_.Get();
  expectation_ = expectation;
  receiver_ = &receiver;
  result_ = Result{};
  seen_received_ = 0;
  redirect_links_.clear();
  link_bytes_ = 0;
  headers_.reset();
  std::string range;
  if (expectation.range_sent && expectation.other_copy) {
    range = std::to_string(expectation.offset) + "-";
    if (expectation.end && *expectation.end > expectation.offset) range += std::to_string(*expectation.end - 1);
  } else if (expectation.range_sent) {
    // If-Range: the rest of the same file, or the whole file if it changed.
    // It takes only a strong validator, so a weak ETag gives way to the
    // date where there is one.
    const bool weak = expectation.etag.rfind("W/", 0) == 0;
    const std::string validator = expectation.etag.empty() || (weak && !expectation.last_modified.empty())
                                      ? expectation.last_modified
                                      : expectation.etag;
    headers_.reset(curl_slist_append(nullptr, ("If-Range: " + validator).c_str()));
    range = std::to_string(expectation.offset) + "-";
    if (expectation.end && *expectation.end > expectation.offset) range += std::to_string(*expectation.end - 1);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_RANGE, expectation.range_sent ? range.c_str() : nullptr);
  last_data_ = Clock::now();
  result_.code = PerformFollowingRedirects();
  // An answer without a body is judged once it is complete.
  if (!judged_ && result_.code == CURLE_OK) Judge();
  receiver_ = nullptr;
  return result_;
}

// libcurl would send one Referer to every host of a chain of redirects: the
// page's whole address to a mirror on another host, and after a redirect
// from HTTPS to plain HTTP. Each hop is asked for here instead, with what a
// browser sends it. A browser follows a redirect from HTTPS to HTTP too; the
// row says so. A mirror's is not followed there.
CURLcode RangeSource::PerformFollowingRedirects() {
  CURL* h = easy_.Get();
  std::string address = request_.address;
  std::string referrer = request_.page_address;
  for (long hops = 0;; ++hops) {
    referrer = browser::ReferrerFor(referrer, address);
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_REFERER, referrer.empty() ? nullptr : referrer.c_str());
    judged_ = redirect_ = false;
    const CURLcode code = pump_->Perform(h, [this] { return receiver_->StopRequested(); });
    if (code == CURLE_ABORTED_BY_CALLBACK && receiver_->StopRequested()) result_.stopped = true;
    if (!judged_ && code == CURLE_OK && IsRedirect()) redirect_ = true;
    if (!redirect_ || code != CURLE_OK || result_.stopped) return code;
    // A redirector may name the file's mirrors and metalink on its redirect.
    if (auto values = LinkValues(); !values.empty()) redirect_links_.push_back({address, std::move(values)});
    // Known once the answer is complete: its Location as a whole address.
    char* next = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next || !*next) {
      return CURLE_URL_MALFORMAT;
    }
    if (hops >= max_redirects_) return CURLE_TOO_MANY_REDIRECTS;
    if (!core::IsWebAddress(next)) return CURLE_UNSUPPORTED_PROTOCOL;
    if (expectation_.other_copy) {
      // A mirror is one place among others: where it sends the request
      // somewhere a mirror could not be named, the request is not sent.
      if (StartsWithNoCase(request_.address, "https://") && !StartsWithNoCase(next, "https://")) {
        result_.left_https = true;
        return CURLE_UNSUPPORTED_PROTOCOL;
      }
      if (!expectation_.local_network_allowed && IsLocalNetworkAddress(next)) {
        result_.to_local_network = true;
        return CURLE_UNSUPPORTED_PROTOCOL;
      }
    }
    address = next;
  }
}

// Whether the answer sends the request on, as a browser follows it.
bool RangeSource::IsRedirect() const {
  long status = 0;
  curl_easy_getinfo(easy_.Get(), CURLINFO_RESPONSE_CODE, &status);
  return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
         !Header("Location").empty();
}

std::string RangeSource::Header(const char* name) const {
  curl_header* header = nullptr;
  if (curl_easy_header(easy_.Get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header || !header->value) {
    return {};
  }
  return header->value;
}

std::vector<std::string> RangeSource::LinkValues() {
  std::vector<std::string> values;
  for (std::size_t index = 0;; ++index) {
    curl_header* link = nullptr;
    if (curl_easy_header(easy_.Get(), "Link", index, CURLH_HEADER, -1, &link) != CURLHE_OK || !link || !link->value) {
      break;
    }
    const std::size_t size = std::strlen(link->value);
    if (link_bytes_ + size > kMaxLinkHeaderBytes) {
      link_bytes_ = kMaxLinkHeaderBytes;
      break;
    }
    link_bytes_ += size;
    values.emplace_back(link->value);
    if (index + 1 >= link->amount) break;
  }
  return values;
}

// Whether the response names the file the part holds: each validator that
// both the part and the response have is equal, and there is at least one.
bool RangeSource::SameFileAsThePart() const {
  const std::string etag = Header("ETag");
  const std::string last_modified = Header("Last-Modified");
  bool compared = false;
  for (const auto& [kept, sent] :
       {std::pair{&expectation_.etag, &etag}, std::pair{&expectation_.last_modified, &last_modified}}) {
    if (kept->empty() || sent->empty()) continue;
    if (*kept != *sent) return false;
    compared = true;
  }
  return compared;
}

// Called once per request, when the final answer's headers are in: whether
// its body continues the part, replaces it, or is not to be written at all.
void RangeSource::Judge() {
  judged_ = true;
  if (IsRedirect()) {
    redirect_ = true;
    return;
  }
  CURL* h = easy_.Get();
  Answer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  char* effective = nullptr;
  answer.address = request_.address;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) answer.address = effective;
  char* primary_ip = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &primary_ip) == CURLE_OK && primary_ip) answer.primary_ip = primary_ip;
  answer.insecure_redirect =
      StartsWithNoCase(request_.address, "https://") && StartsWithNoCase(answer.address, "http://");
  answer.etag = Header("ETag");
  answer.last_modified = Header("Last-Modified");
  answer.accepts_ranges = strcasecmp(Header("Accept-Ranges").c_str(), "bytes") == 0;
  answer.links = LinkValues();
  answer.redirect_links = redirect_links_;
  answer.digest = Header("Digest");
  const long status = answer.status;
  const auto& expected = expectation_;

  std::optional<ContentRange> content_range;
  if (status == 206) content_range = ParseContentRange(Header("Content-Range"));

  if (status == 200 || (status == 206 && !expected.range_sent)) {
    answer.kind = Answer::Kind::Whole;
    if (status == 206) {
      // A range nobody asked for is usable only when it is the whole file.
      if (!content_range || content_range->first != 0 || !content_range->total) {
        answer.kind = Answer::Kind::Mismatch;
      } else {
        answer.total = content_range->total;
      }
    } else {
      curl_off_t length = -1;
      if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        answer.total = static_cast<std::uint64_t>(length);
      }
    }
  } else if (status == 206) {
    // The rest of the file is appended only when the server shows that it
    // is the rest of the same file: a server that ignores If-Range, or a
    // retry sent on to another mirror, would splice another file's tail.
    if ((!expected.other_copy && !SameFileAsThePart()) || !content_range || content_range->first != expected.offset ||
        (content_range->total && expected.total && *content_range->total != *expected.total) ||
        (expected.candidate && content_range->total != expected.total)) {
      answer.kind = Answer::Kind::Mismatch;
    } else {
      answer.kind = Answer::Kind::Rest;
      answer.total = content_range->total ? content_range->total : expected.total;
    }
  } else if (status == 416) {
    answer.kind = expected.range_sent && expected.total && expected.offset == *expected.total && !expected.candidate
                      ? Answer::Kind::Complete
                      : Answer::Kind::Mismatch;
  } else {
    answer.kind = Answer::Kind::Refused;
  }
  result_.answer = answer;
  result_.accepted = receiver_->OnAnswer(*result_.answer);
}

std::size_t RangeSource::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& source = *static_cast<RangeSource*>(user);
  const std::size_t length = size * count;
  if (!source.judged_) source.Judge();
  if (source.redirect_) return length;     // a redirect's page, passed over
  if (!source.result_.accepted) return 0;  // the body is not ours to keep
  source.result_.received += length;
  const std::size_t taken = source.receiver_->OnData(data, length);
  if (taken != length) return 0;
  return length;
}

// Called once a connection is up, before the request goes out on it: a
// mirror's name that resolves into this computer or the local network is
// caught here, where the address it reached is known, so a name that
// answers differently from one look-up to the next gets no request in.
int RangeSource::OnConnected(void* user, char* primary_ip, char*, int, int) {
  auto& source = *static_cast<RangeSource*>(user);
  const auto& expected = source.expectation_;
  if (expected.other_copy && !expected.local_network_allowed && primary_ip && IsLocalNetworkHost(primary_ip)) {
    source.result_.to_local_network = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int RangeSource::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& source = *static_cast<RangeSource*>(user);
  if (source.receiver_->StopRequested()) {
    source.result_.stopped = true;
    return 1;
  }
  const auto now = Clock::now();
  if (source.result_.received != source.seen_received_) {
    source.seen_received_ = source.result_.received;
    source.last_data_ = now;
  } else if (now - source.last_data_ >= source.stall_timeout_) {
    source.result_.stalled = true;
    return 1;
  }
  if (!source.judged_ || source.redirect_ || !source.result_.accepted) return 0;
  return source.receiver_->OnTick(now) ? 0 : 1;
}

}  // namespace korvela::transfer
