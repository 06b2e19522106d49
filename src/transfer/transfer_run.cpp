#include "transfer/transfer_run.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <utility>

#include "browser/cross_site_request.h"
#include "downloads/download_naming.h"
#include "downloads/downloads.h"
#include "core/curl_easy.h"
#include "core/web_address.h"
#include "transfer/part_file.h"
#include "transfer/transfer_texts.h"

namespace korvela::transfer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Progress reaches the GUI thread at most this often, as one sum.
constexpr auto kReportInterval = 100ms;
// How often the part is synced and the state file records how much of it is
// safe on the disk.
constexpr auto kCheckpointInterval = 2s;
// libcurl's receive buffer: large reads mean fewer calls per byte.
constexpr long kReceiveBufferBytes = 512 * 1024;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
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

// Only lines of a Netscape cookie file: libcurl reads a few other words
// ("ALL", "FLUSH", ...) as commands to its cookie engine.
bool IsCookieLine(const std::string& line) {
  return std::count(line.begin(), line.end(), '\t') == 6 && line.find('\n') == std::string::npos;
}

// "NAME" for the part "NAME.part": a part always belongs to the target of
// its name, which is how the download folder's naming rule keeps two
// downloads from writing one name.
std::string TargetNameOf(const std::string& part_name) {
  constexpr std::string_view kSuffix = ".part";
  return std::string_view(part_name).ends_with(kSuffix) ? part_name.substr(0, part_name.size() - kSuffix.size())
                                                        : part_name;
}

class Run {
 public:
  explicit Run(RunSetup setup) : setup_(std::move(setup)), control_(*setup_.control) {}
  void Execute();

 private:
  enum class End { Completed, Stopped, Paused, Failed, Fallback, InUse };
  struct Outcome {
    End end;
    std::string reason;
  };
  enum class Decision { Undecided, Redirect, Write, Complete, Refused, Mismatch, NoSpace, WriteFailed };

  bool Configure();
  CURLcode Perform();
  CURLcode PerformFollowingRedirects();
  bool IsRedirect() const;
  void OpenExistingPart();
  std::optional<Outcome> Attempt();
  void Decide();
  bool StartOver(std::optional<std::uint64_t> total);
  bool Continue(const ContentRange& range);
  bool SameFileAsThePart() const;
  bool EnsureSpace(std::uint64_t needed, bool fresh);
  bool CreateFreshPart();
  std::string Header(const char* name) const;
  void Report(Clock::time_point now, bool force);
  void Checkpoint();
  void TakePage();
  bool SaveState();
  void Finish(Outcome outcome);
  void Emit(RunEvent event) { setup_.emit(std::move(event)); }
  std::filesystem::path PartPath() const {
    return part_record_.part_name.empty() ? std::filesystem::path()
                                          : part_record_.folder->Path() / part_record_.part_name;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  RunSetup setup_;
  TransferControl& control_;
  PartRecord part_record_;
  PartFile part_;
  core::CurlHandle easy_;
  core::CurlMulti multi_;
  core::CurlSlist headers_;

  // Across attempts.
  bool ever_had_data_ = false;
  bool first_attempt_ = true;
  bool force_from_zero_ = false;
  bool insecure_redirect_ = false;
  // Another window of the program owns the part.
  bool in_use_ = false;
  // A sync of the part failed in this run: the disk may not hold what was
  // written since the last good one, so the state vouches for nothing more.
  bool sync_failed_ = false;
  std::optional<std::uint64_t> total_;
  std::uint64_t reported_ = 0;
  Clock::time_point last_report_{};
  Clock::time_point last_checkpoint_{};

  // Within one attempt.
  Decision decision_ = Decision::Undecided;
  bool range_sent_ = false;
  std::uint64_t offset_ = 0;
  long status_ = 0;
  std::string space_reason_;
  int write_error_ = 0;
  bool stopped_ = false;
  bool stalled_ = false;
  bool over_limit_ = false;
  bool excess_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t seen_received_ = 0;
  Clock::time_point last_data_{};
  Clock::time_point last_flush_{};
};

bool Run::Configure() {
  multi_.reset(curl_multi_init());
  if (!easy_ || !multi_) return false;
  const auto& options = setup_.options;
  const auto& request = setup_.request;
  core::CurlRequestRules rules;
  rules.address = request.address;
  // Redirects are followed hop by hop (PerformFollowingRedirects), each
  // with the Referer a browser would send it.
  rules.http_version = static_cast<long>(CURL_HTTP_VERSION_1_1);
  rules.user_agent = options.user_agent;
  rules.ca_file = options.ca_file;
  easy_.Apply(rules);
  // No credentials carried to another host.
  easy_.Set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  easy_.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup_.stall_timeout.count()));
  easy_.Set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  easy_.Set(CURLOPT_WRITEFUNCTION, &Run::OnBody);
  easy_.Set(CURLOPT_WRITEDATA, this);
  easy_.Set(CURLOPT_NOPROGRESS, 0L);
  easy_.Set(CURLOPT_XFERINFOFUNCTION, &Run::OnProgress);
  easy_.Set(CURLOPT_XFERINFODATA, this);
  // The cookie engine, empty, then the session's cookies: it applies their
  // domain, path, secure flag and expiry to every request, redirects
  // included, where a Cookie header would go to every host.
  easy_.Set(CURLOPT_COOKIEFILE, "");
  for (const auto& line : request.cookies) {
    if (IsCookieLine(line)) easy_.Set(CURLOPT_COOKIELIST, line.c_str());
  }
  return easy_.Ok();
}

void Run::OpenExistingPart() {
  if (part_record_.part_name.empty()) return;
  downloads::FileIdentity identity;
  std::string error;
  auto fd = part_record_.folder->OpenExisting(part_record_.part_name, identity, error);
  struct stat info {};
  if (!fd || fstat(fd.Get(), &info) != 0) {
    // A state without its part vouches for nothing; an earlier download's
    // files are not ours to tidy.
    if (!part_record_.candidate) RemoveState(*part_record_.folder, part_record_.part_name);
    part_record_.part_name.clear();
    part_record_.identity.reset();
    part_record_.candidate = false;
    return;
  }
  if (!downloads::LockOwnership(fd.Get())) {
    // Another window of the program downloads into it. Its own download is
    // left alone; an earlier download's part is simply not taken up.
    if (!part_record_.candidate) {
      in_use_ = true;
      return;
    }
    part_record_.part_name.clear();
    part_record_.identity.reset();
    part_record_.candidate = false;
    return;
  }
  // Only what the state vouches for was certainly on the disk.
  const auto length = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), part_record_.state.vouched);
  part_record_.identity = identity;
  if (!part_.Attach(std::move(fd), length)) {
    part_.Close();
    part_record_.part_name.clear();
    part_record_.identity.reset();
    part_record_.candidate = false;
    return;
  }
  total_ = part_record_.state.total;
}

void Run::Execute() {
  {
    std::lock_guard lock(control_.mutex);
    part_record_ = control_.part;
  }
  if (!Configure()) {
    Finish({End::Failed, "The download could not be set up."});
    return;
  }
  OpenExistingPart();
  if (in_use_) {
    Finish({End::InUse, {}});
    return;
  }
  // An earlier download's part counts as this one's data only once the
  // server has confirmed it is the same file.
  ever_had_data_ = !part_record_.candidate && part_.Length() > 0;
  {
    RunEvent started{RunEvent::Kind::Started};
    started.bytes = part_record_.candidate ? 0 : part_.Length();
    started.total = part_record_.candidate ? std::nullopt : total_;
    if (!part_record_.candidate) started.path = PartPath();
    reported_ = started.bytes;
    Emit(std::move(started));
  }
  const auto& waits = setup_.options.retry_waits;
  auto last_progress = Clock::now();
  int tries = 0;
  for (;;) {
    if (control_.command.load() != Command::None) {
      Finish({End::Stopped, {}});
      return;
    }
    auto outcome = Attempt();
    first_attempt_ = false;
    if (outcome) {
      Finish(std::move(*outcome));
      return;
    }
    const auto now = Clock::now();
    if (received_ > 0) {
      last_progress = now;
      tries = 0;
    }
    ++tries;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress);
    if (idle >= setup_.options.give_up_after) {
      Finish({End::Paused, GaveUpReason(setup_.options.give_up_after)});
      return;
    }
    auto wait = waits.empty() ? std::chrono::milliseconds(30s)
                              : waits[std::min<std::size_t>(static_cast<std::size_t>(tries - 1), waits.size() - 1)];
    wait = std::min(wait, setup_.options.give_up_after - idle);
    RunEvent note{RunEvent::Kind::Note};
    note.text = ReconnectingNote(tries);
    Emit(std::move(note));
    // A program killed during the wait loses nothing.
    if (part_.IsOpen()) Checkpoint();
    std::unique_lock lock(control_.mutex);
    control_.wake.wait_for(lock, wait, [&] { return control_.command.load() != Command::None; });
  }
}

std::optional<Run::Outcome> Run::Attempt() {
  CURL* h = easy_.Get();
  decision_ = Decision::Undecided;
  status_ = 0;
  write_error_ = 0;
  stopped_ = stalled_ = over_limit_ = excess_ = false;
  received_ = seen_received_ = 0;
  space_reason_.clear();
  offset_ = part_.Length();
  range_sent_ = offset_ > 0 && part_record_.state.HasValidator() && !force_from_zero_;
  headers_.reset();
  std::string range;
  if (range_sent_) {
    // If-Range: the rest of the same file, or the whole file if it changed.
    // It takes only a strong validator, so a weak ETag gives way to the
    // date where there is one.
    const auto& state = part_record_.state;
    const bool weak = state.etag.rfind("W/", 0) == 0;
    const std::string validator =
        state.etag.empty() || (weak && !state.last_modified.empty()) ? state.last_modified : state.etag;
    headers_.reset(curl_slist_append(nullptr, ("If-Range: " + validator).c_str()));
    range = std::to_string(offset_) + "-";
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_RANGE, range_sent_ ? range.c_str() : nullptr);
  last_data_ = last_flush_ = Clock::now();
  if (last_checkpoint_ == Clock::time_point{}) last_checkpoint_ = last_data_;

  const CURLcode code = PerformFollowingRedirects();
  if (decision_ == Decision::Undecided && code == CURLE_OK) Decide();
  if (part_.IsOpen() && !part_.Flush() && write_error_ == 0) write_error_ = part_.Error();
  Report(Clock::now(), true);
  if (!part_record_.candidate) ever_had_data_ = ever_had_data_ || part_.Length() > 0;

  if (stopped_) return Outcome{End::Stopped, {}};
  if (write_error_ != 0) return Outcome{End::Paused, WriteFailureReason(write_error_)};
  switch (decision_) {
    case Decision::NoSpace:
      return Outcome{End::Paused, space_reason_};
    case Decision::WriteFailed:
      return Outcome{End::Paused, WriteFailureReason(part_.Error())};
    case Decision::Complete:
      return Outcome{End::Completed, {}};
    case Decision::Mismatch:
      force_from_zero_ = true;
      return std::nullopt;
    case Decision::Refused: {
      const long s = status_;
      if (setup_.allow_fallback && first_attempt_ && !ever_had_data_ && (s == 401 || s == 403 || s == 405)) {
        return Outcome{End::Fallback, {}};
      }
      if ((s == 401 || s == 403 || s == 410) && ever_had_data_) return Outcome{End::Paused, kExpiredLinkReason};
      if (s >= 500 || s == 408 || s == 429) return std::nullopt;
      return Outcome{ever_had_data_ ? End::Paused : End::Failed, HttpRefusalReason(s)};
    }
    case Decision::Write:
      if (over_limit_) return Outcome{End::Failed, downloads::UnannouncedLimitReason(setup_.unannounced_limit)};
      if (total_ ? part_.Length() >= *total_ : code == CURLE_OK) return Outcome{End::Completed, {}};
      break;
    case Decision::Undecided:
    case Decision::Redirect:
      break;
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) return Outcome{End::Failed, RedirectLoopReason(setup_.options.max_redirects)};
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
      code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    return Outcome{ever_had_data_ ? End::Paused : End::Failed,
                   std::string("The download failed: ") + curl_easy_strerror(code) + "."};
  }
  // A dropped connection, a stall, a server error or a body cut short: the
  // next attempt continues from what the part holds.
  return std::nullopt;
}

// libcurl would send one Referer to every host of a chain of redirects: the
// page's whole address to a mirror on another host, and after a redirect
// from HTTPS to plain HTTP. Each hop is asked for here instead, with what a
// browser sends it. A browser follows a redirect from HTTPS to HTTP too; the
// row says so.
CURLcode Run::PerformFollowingRedirects() {
  CURL* h = easy_.Get();
  std::string address = setup_.request.address;
  std::string referrer = setup_.request.page_address;
  for (long hops = 0;; ++hops) {
    referrer = browser::ReferrerFor(referrer, address);
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_REFERER, referrer.empty() ? nullptr : referrer.c_str());
    decision_ = Decision::Undecided;
    const CURLcode code = Perform();
    if (decision_ == Decision::Undecided && code == CURLE_OK && IsRedirect()) decision_ = Decision::Redirect;
    if (decision_ != Decision::Redirect || code != CURLE_OK || stopped_) return code;
    // Known once the answer is complete: its Location as a whole address.
    char* next = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next || !*next) {
      return CURLE_URL_MALFORMAT;
    }
    if (hops >= setup_.options.max_redirects) return CURLE_TOO_MANY_REDIRECTS;
    if (!core::IsWebAddress(next)) return CURLE_UNSUPPORTED_PROTOCOL;
    address = next;
  }
}

// Whether the answer sends the request on, as a browser follows it.
bool Run::IsRedirect() const {
  long status = 0;
  curl_easy_getinfo(easy_.Get(), CURLINFO_RESPONSE_CODE, &status);
  return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
         !Header("Location").empty();
}

// What curl_easy_perform does, through a multi handle that a command from
// the GUI thread can wake while it waits for the network.
CURLcode Run::Perform() {
  CURL* h = easy_.Get();
  CURLM* multi = multi_.get();
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  {
    std::lock_guard lock(control_.mutex);
    control_.multi = multi;
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      done = true;
      break;
    }
    if (control_.command.load() != Command::None) {
      stopped_ = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // A quarter of a second at most, so a stall is judged on time.
    if (curl_multi_poll(multi, nullptr, 0, 250, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  if (done) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
    }
  }
  {
    std::lock_guard lock(control_.mutex);
    control_.multi = nullptr;
  }
  curl_multi_remove_handle(multi, h);
  return result;
}

std::string Run::Header(const char* name) const {
  curl_header* header = nullptr;
  if (curl_easy_header(easy_.Get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header || !header->value) {
    return {};
  }
  return header->value;
}

// Called once per attempt, when the final response's headers are in: whether
// its body continues the part, replaces it, or is not to be written at all.
void Run::Decide() {
  CURL* h = easy_.Get();
  if (IsRedirect()) {
    decision_ = Decision::Redirect;
    return;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_);
  char* effective = nullptr;
  std::string response_uri = setup_.request.address;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response_uri = effective;
  if (StartsWithNoCase(setup_.request.address, "https://") && StartsWithNoCase(response_uri, "http://")) {
    insecure_redirect_ = true;
  }

  std::optional<ContentRange> content_range;
  if (status_ == 206) content_range = ParseContentRange(Header("Content-Range"));

  const auto accepted = [&] {
    decision_ = Decision::Write;
    part_record_.state.final_address = core::AddressWithoutUserInfo(response_uri);
    RunEvent response{RunEvent::Kind::Response};
    response.text = response_uri;
    response.total = total_;
    response.insecure_redirect = insecure_redirect_;
    Emit(std::move(response));
    if (!first_attempt_) Emit(RunEvent{RunEvent::Kind::Note});
  };

  if (status_ == 200 || (status_ == 206 && !range_sent_)) {
    std::optional<std::uint64_t> total;
    if (status_ == 206) {
      // A range nobody asked for is usable only when it is the whole file.
      if (!content_range || content_range->first != 0 || !content_range->total) {
        decision_ = Decision::Mismatch;
        return;
      }
      total = content_range->total;
    } else {
      curl_off_t length = -1;
      if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        total = static_cast<std::uint64_t>(length);
      }
    }
    if (StartOver(total)) accepted();
    return;
  }
  if (status_ == 206) {
    // The rest of the file is appended only when the server shows that it
    // is the rest of the same file: a server that ignores If-Range, or a
    // retry sent on to another mirror, would splice another file's tail.
    if (!SameFileAsThePart() || !content_range || content_range->first != offset_ ||
        (content_range->total && part_record_.state.total && *content_range->total != *part_record_.state.total) ||
        (part_record_.candidate && content_range->total != part_record_.state.total)) {
      decision_ = Decision::Mismatch;
      return;
    }
    if (Continue(*content_range)) accepted();
    return;
  }
  if (status_ == 416) {
    decision_ = range_sent_ && total_ && offset_ == *total_ && !part_record_.candidate ? Decision::Complete
                                                                                       : Decision::Mismatch;
    return;
  }
  decision_ = Decision::Refused;
}

// Whether the response names the file the part holds: each validator that
// both the state and the response have is equal, and there is at least one.
bool Run::SameFileAsThePart() const {
  const auto& state = part_record_.state;
  const std::string etag = Header("ETag");
  const std::string last_modified = Header("Last-Modified");
  bool compared = false;
  for (const auto& [kept, sent] : {std::pair{&state.etag, &etag}, std::pair{&state.last_modified, &last_modified}}) {
    if (kept->empty() || sent->empty()) continue;
    if (*kept != *sent) return false;
    compared = true;
  }
  return compared;
}

bool Run::EnsureSpace(std::uint64_t needed, bool fresh) {
  const auto available = FreeBytes(part_record_.folder->Path());
  // The blocks the part holds already, its data and what was reserved
  // behind it, count as free for it.
  std::uint64_t returned = 0;
  struct stat info {};
  if (!fresh && part_.IsOpen() && fstat(part_.Fd(), &info) == 0) {
    returned = static_cast<std::uint64_t>(info.st_blocks) * 512;
  }
  const std::uint64_t still_needed = needed > returned ? needed - returned : 0;
  if (available && still_needed > *available) {
    space_reason_ = NotEnoughSpaceReason(still_needed, *available);
    decision_ = Decision::NoSpace;
    return false;
  }
  return true;
}

bool Run::CreateFreshPart() {
  part_.Close();
  const auto& folder = *part_record_.folder;
  // The part of the reserved target first; the reservation guarantees it
  // was free when the download started. Should another program's part have
  // appeared since, the next free numbered name is taken instead.
  for (int n = setup_.target_name.empty() ? 0 : -1; n < 10000; ++n) {
    const std::string name =
        n < 0 ? downloads::PartialDownloadName(setup_.target_name)
              : downloads::PartialDownloadName(downloads::NumberedDownloadName(part_record_.base_name, n));
    if (folder.Identify(name) || folder.Identify(StateNameFor(name))) continue;
    downloads::FileIdentity identity;
    std::string error;
    auto fd = folder.Create(name, identity, error);
    if (!fd) continue;
    // Nobody lists the part before its state exists; the lock is taken at
    // once all the same, so that it never goes without one.
    downloads::LockOwnership(fd.Get());
    part_record_.part_name = name;
    part_record_.identity = identity;
    part_record_.candidate = false;
    part_.Attach(std::move(fd), 0);
    RunEvent path{RunEvent::Kind::WritingPath};
    path.path = PartPath();
    Emit(std::move(path));
    return true;
  }
  decision_ = Decision::WriteFailed;
  return false;
}

// The body is the file from its first byte.
bool Run::StartOver(std::optional<std::uint64_t> total) {
  const bool fresh = !part_.IsOpen() || part_record_.candidate;
  if (total && !EnsureSpace(*total, fresh)) return false;
  if (fresh) {
    // An earlier download's part is left as it is: this is another file.
    if (!CreateFreshPart()) return false;
  } else if (part_.Length() > 0 || offset_ > 0) {
    if (!part_.Truncate()) {
      decision_ = Decision::WriteFailed;
      return false;
    }
    RunEvent restarted{RunEvent::Kind::Restarted};
    restarted.total = total;
    Emit(std::move(restarted));
  }
  reported_ = 0;
  force_from_zero_ = false;
  total_ = total;
  auto& state = part_record_.state;
  state.etag = Header("ETag");
  state.last_modified = Header("Last-Modified");
  state.total = total;
  state.vouched = 0;
  if (total) {
    if (const int error = part_.ReserveAhead(*total, setup_.options.reserve_step); error != 0) {
      const auto available = FreeBytes(part_record_.folder->Path());
      space_reason_ = error == ENOSPC ? NotEnoughSpaceReason(*total, available.value_or(0)) : WriteFailureReason(error);
      decision_ = Decision::NoSpace;
      if (fresh) {
        // Nothing of this download is left behind.
        part_.Close();
        if (part_record_.identity) part_record_.folder->RemoveIfSame(part_record_.part_name, *part_record_.identity);
        part_record_.part_name.clear();
        part_record_.identity.reset();
      }
      return false;
    }
  }
  TakePage();
  SaveState();
  return true;
}

// The body is the rest of the part's file.
bool Run::Continue(const ContentRange& range) {
  const std::optional<std::uint64_t> total = range.total ? range.total : part_record_.state.total;
  if (total && !EnsureSpace(*total, false)) return false;
  if (total) {
    if (const int error = part_.ReserveAhead(*total, setup_.options.reserve_step); error != 0) {
      space_reason_ = WriteFailureReason(error);
      decision_ = Decision::NoSpace;
      return false;
    }
  }
  if (part_record_.candidate) {
    part_record_.candidate = false;
    ever_had_data_ = true;
    RunEvent adopted{RunEvent::Kind::Adopted};
    adopted.text = part_record_.part_name;
    adopted.bytes = offset_;
    adopted.total = total;
    adopted.path = PartPath();
    Emit(std::move(adopted));
    reported_ = offset_;
  }
  total_ = total;
  part_record_.state.total = total;
  return true;
}

std::size_t Run::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& run = *static_cast<Run*>(user);
  const std::size_t length = size * count;
  if (run.decision_ == Decision::Undecided) run.Decide();
  if (run.decision_ == Decision::Redirect) return length;  // a redirect's page, passed over
  if (run.decision_ != Decision::Write) return 0;          // the body is not ours to keep
  run.received_ += length;
  std::size_t usable = length;
  if (run.total_) {
    const std::uint64_t room = *run.total_ - std::min(*run.total_, run.part_.Length());
    if (usable > room) {
      usable = static_cast<std::size_t>(room);
      run.excess_ = true;
    }
  } else if (run.part_.Length() + usable > run.setup_.unannounced_limit) {
    usable = static_cast<std::size_t>(run.setup_.unannounced_limit - run.part_.Length());
    run.over_limit_ = true;
  }
  if (run.total_ && usable > 0) {
    // The next step of space before the data that needs it.
    if (const int error = run.part_.ReserveAhead(*run.total_, run.setup_.options.reserve_step); error != 0) {
      run.write_error_ = error;
      return 0;
    }
  }
  if (usable > 0 && !run.part_.Append(data, usable)) {
    run.write_error_ = run.part_.Error();
    return 0;
  }
  if (run.excess_ || run.over_limit_) return 0;
  return length;
}

int Run::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& run = *static_cast<Run*>(user);
  if (run.setup_.control->command.load(std::memory_order_relaxed) != Command::None) {
    run.stopped_ = true;
    return 1;
  }
  const auto now = Clock::now();
  if (run.received_ != run.seen_received_) {
    run.seen_received_ = run.received_;
    run.last_data_ = now;
  } else if (now - run.last_data_ >= run.setup_.stall_timeout) {
    run.stalled_ = true;
    return 1;
  }
  if (run.decision_ != Decision::Write) return 0;
  // A slow transfer still shows its progress often: the buffer goes out
  // after a while even when it is not full.
  if (run.part_.HasBuffered() && now - run.last_flush_ >= kReportInterval) {
    run.last_flush_ = now;
    if (!run.part_.Flush()) {
      run.write_error_ = run.part_.Error();
      return 1;
    }
  }
  run.Report(now, false);
  if (now - run.last_checkpoint_ >= kCheckpointInterval) {
    run.Checkpoint();
    if (run.write_error_ != 0) return 1;
  }
  return 0;
}

void Run::Report(Clock::time_point now, bool force) {
  if (part_.Flushed() <= reported_) return;
  if (!force && now - last_report_ < kReportInterval) return;
  last_report_ = now;
  RunEvent progress{RunEvent::Kind::Progress};
  progress.bytes = part_.Flushed() - reported_;
  reported_ = part_.Flushed();
  Emit(std::move(progress));
}

// The data first, then the state that vouches for it: a program killed at
// any moment leaves a state that claims no more than the disk holds.
void Run::Checkpoint() {
  last_checkpoint_ = Clock::now();
  if (sync_failed_) return;
  if (!part_.Flush()) {
    write_error_ = part_.Error();
    return;
  }
  if (!part_.SyncWritten()) {
    sync_failed_ = true;
    write_error_ = part_.Error();
    return;
  }
  TakePage();
  SaveState();
}

// The page the engine has read since, if any. Not while the control's mutex
// is held.
void Run::TakePage() {
  std::optional<downloads::PageSnapshot> page;
  {
    std::lock_guard lock(control_.mutex);
    page.swap(control_.page);
  }
  if (page) KeepPage(part_record_.state, *page);
}

bool Run::SaveState() {
  if (part_record_.part_name.empty()) return false;
  auto& state = part_record_.state;
  state.vouched = part_.Flushed();
  if (state.address.empty()) state.address = core::AddressWithoutUserInfo(setup_.request.address);
  if (state.referer.empty()) state.referer = core::AddressWithoutUserInfo(setup_.request.page_address);
  if (state.suggested_name.empty()) state.suggested_name = setup_.request.suggested_name;
  if (state.suggested_name.empty()) state.suggested_name = part_record_.base_name;
  std::string error;
  return WriteState(*part_record_.folder, part_record_.part_name, state, error);
}

void Run::Finish(Outcome outcome) {
  if (part_.IsOpen()) part_.Flush();
  TakePage();
  std::lock_guard lock(control_.mutex);
  const Command command = control_.command.load();
  auto& folder = *part_record_.folder;
  const auto remove_files = [&] {
    // Removed while the part is still open, and so still locked: no other
    // window takes it up in between.
    if (!part_record_.part_name.empty() && !part_record_.candidate) {
      if (part_record_.identity) folder.RemoveIfSame(part_record_.part_name, *part_record_.identity);
      RemoveState(folder, part_record_.part_name);
    }
    part_.Close();
    part_record_.part_name.clear();
    part_record_.identity.reset();
  };
  if (outcome.end == End::InUse) {
    // Neither the part nor its state is this run's to touch.
    part_.Close();
    Emit(RunEvent{RunEvent::Kind::InUse});
  } else if (command == Command::Cancel && outcome.end != End::Completed) {
    remove_files();
    Emit(RunEvent{RunEvent::Kind::Cancelled});
  } else {
    switch (outcome.end) {
      case End::Completed: {
        std::string error;
        std::optional<std::filesystem::path> placed;
        if (!part_.IsOpen()) {
          error = "The finished file is missing.";
        } else if (sync_failed_ || !part_.Sync()) {
          // Once a sync has failed, what the disk holds of the file is not
          // known: Resume fetches again what the state does not vouch for.
          error = WriteFailureReason(sync_failed_ || part_.Error() == 0 ? EIO : part_.Error());
          sync_failed_ = true;
          part_.ReleaseReservation();
        } else {
          // Moved while still open, and so locked.
          placed = folder.MoveIntoPlace(part_record_.part_name, TargetNameOf(part_record_.part_name), error);
          part_.Close();
        }
        if (placed) {
          RemoveState(folder, part_record_.part_name);
          part_record_.part_name.clear();
          part_record_.identity.reset();
          RunEvent completed{RunEvent::Kind::Completed};
          completed.path = *placed;
          completed.insecure_redirect = insecure_redirect_;
          Emit(std::move(completed));
        } else {
          RunEvent paused{RunEvent::Kind::Paused};
          paused.text = error;
          Emit(std::move(paused));
        }
        break;
      }
      case End::Stopped:
      case End::Paused: {
        if (part_.IsOpen() && !part_record_.candidate) {
          // What the buffer held went out at the top, as far as the disk
          // took it; that is vouched for once it is synced. A failed sync
          // vouches for nothing new: the state keeps what the last good one
          // vouched for.
          if (!sync_failed_ && part_.SyncWritten()) {
            SaveState();
          } else {
            sync_failed_ = true;
          }
          // A paused part holds its data, not the space reserved for more.
          part_.ReleaseReservation();
        }
        part_.Close();
        if (command != Command::Shutdown) {
          RunEvent paused{RunEvent::Kind::Paused};
          paused.text = outcome.reason;
          Emit(std::move(paused));
        }
        break;
      }
      case End::Failed: {
        remove_files();
        RunEvent failed{RunEvent::Kind::Failed};
        failed.text = outcome.reason;
        Emit(std::move(failed));
        break;
      }
      case End::Fallback:
        remove_files();
        Emit(RunEvent{RunEvent::Kind::Fallback});
        break;
      case End::InUse:
        break;
    }
  }
  part_.Close();
  control_.part = part_record_;
  control_.running = false;
}

}  // namespace

void RunTransfer(RunSetup setup) { Run(std::move(setup)).Execute(); }

}  // namespace korvela::transfer
