#include "transfer/transfer_run.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/web_address.h"
#include "downloads/download_naming.h"
#include "transfer/curl_pump.h"
#include "transfer/link_header.h"
#include "transfer/mirror_choice.h"
#include "transfer/mirror_sources.h"
#include "transfer/part_sink.h"
#include "transfer/piece_failures.h"
#include "transfer/range_scheduler.h"
#include "transfer/range_source.h"
#include "transfer/range_split.h"
#include "transfer/retry_policy.h"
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
// How often the connections' speeds are sampled, and the least time between
// opening two more connections.
constexpr auto kSampleInterval = 250ms;
// Requests of one more connection in a row that bring nothing before it
// gives up (its range goes to the others).
constexpr int kExtraFailures = 3;
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
// The id of the connection that continues the data from byte 0.
constexpr int kLead = 0;

class Run;

// The receiver of a connection that fetches a claimed range at its own
// offset: one more connection, or the first one once its own range is done.
class RangeReceiver final : public RangeSource::Receiver {
 public:
  RangeReceiver(Run& run, int id) : run_(run), id_(id) {}
  bool OnAnswer(const Answer& answer) override;
  std::size_t OnData(const char* data, std::size_t size) override;
  bool OnTick(Clock::time_point now) override;
  bool StopRequested() const override;

  // The server refused this connection's request in a way that holds the
  // download to one connection.
  bool refused = false;
  // Told to give its range back (too slow beside the others).
  bool gave_back = false;
  std::uint64_t written = 0;

 private:
  Run& run_;
  int id_;
};

// One download from start to end: the scheduler asks its source for the
// bytes the sink does not hold yet, attempt after attempt as the retry
// policy allows, and tells the GUI thread what happens, as one sum of
// progress at most every kReportInterval.
//
// Where the server shows that ranges work and enough of a file of known
// size is missing, more connections are opened (SplitRules), each taking a
// claim from ChooseNextClaim: a span nobody covers, or the second half of
// the largest range a connection has still to fetch, whose claim is
// shortened under the same lock. The first connection appends the data
// from byte 0; the others write at their claims' offsets. Every callback
// of every connection runs on the pump's thread; `split_mutex_` guards the
// sink and the claims against the connections' own threads between
// requests.
class Run final : public RangeSource::Receiver {
 public:
  Run(RunSetup setup, std::shared_ptr<CurlPump> pump, std::string no_thread)
      : no_thread_(std::move(no_thread)),
        setup_(std::move(setup)),
        control_(*setup_.control),
        pump_(pump),
        source_(setup_.request, setup_.options, setup_.stall_timeout, std::move(pump)),
        retry_(setup_.options, Clock::now()),
        rules_(setup_.options.split),
        slow_(rules_) {}
  ~Run() { StopExtraConnections(); }
  void Execute();

  bool OnAnswer(const Answer& answer) override;
  std::size_t OnData(const char* data, std::size_t size) override;
  bool OnTick(Clock::time_point now) override;
  bool StopRequested() const override { return control_.command.load(std::memory_order_relaxed) != Command::None; }

  // For the connections that fetch claimed ranges.
  bool RangeAnswer(int id, const Answer& answer, RangeReceiver& receiver);
  std::size_t RangeData(int id, const char* data, std::size_t size, RangeReceiver& receiver);
  bool RangeTick(int id, Clock::time_point now, RangeReceiver& receiver);
  bool RangeStop() const { return StopRequested() || stop_extra_.load(std::memory_order_relaxed); }

 private:
  enum class End { Completed, Stopped, Paused, Failed, Fallback, InUse };
  struct Outcome {
    End end;
    std::string reason;
  };
  enum class Decision { Undecided, Write, Complete, Refused, Mismatch, NoSpace, WriteFailed };

  std::optional<Outcome> Attempt();
  bool StartOver(const Answer& answer);
  bool Continue(const Answer& answer);
  void Accepted(const Answer& answer);
  void Report(Clock::time_point now, bool force);
  void Checkpoint();
  void TakePage();
  void TakeDigests();
  void Finish(Outcome outcome);
  void Emit(RunEvent event) { setup_.emit(std::move(event)); }
  PartSink& Sink() { return *sink_; }

  // Several connections; the callers hold split_mutex_ unless said.
  void CommonTick(Clock::time_point now);
  SplitView View() const;
  void SampleSpeeds(Clock::time_point now);
  void MaybeOpenConnection(Clock::time_point now);
  bool FirstConnectionNeedsHelp(Clock::time_point now);
  // The place for one more connection: the original address while its
  // server takes more, then the mirrors in order; nothing when every host
  // is at its cap.
  std::optional<std::string> NextPlace() const;
  bool IsMirror(int id) const;
  // Reads the metalink the first answer names on a thread of its own; its
  // mirrors join the choice when it describes this file. A metalink that
  // fails costs that one request and nothing else.
  void FetchMetalinkBeside(const std::string& address, std::uint64_t total);
  void HoldToOneConnection(const std::string& reason);
  // Tells the row how many connections are at work, when that changed.
  void TellSources();
  // The first connection, asked for the rest of the file, takes back what
  // nobody holds behind its range.
  void ExtendLead();
  // Without the lock: the claims of one connection until none is left.
  void WorkOnClaims(int id, RangeSource& source, bool mirror);
  // Without the lock: the first connection's share once its own range has
  // ended, until every connection is done; whether the file is whole.
  bool FinishWithOtherConnections();
  // Without the lock: ends the other connections and waits for them.
  void StopExtraConnections();

  // Why the program's pump could not be started, when it could not.
  std::string no_thread_;
  RunSetup setup_;
  TransferControl& control_;
  std::shared_ptr<CurlPump> pump_;
  RangeSource source_;
  RetryPolicy retry_;
  RangeScheduler scheduler_;
  std::optional<PartSink> sink_;

  // Across attempts.
  bool ever_had_data_ = false;
  bool first_attempt_ = true;
  bool force_from_zero_ = false;
  bool insecure_redirect_ = false;
  unsigned digests_seen_ = 0;
  std::uint64_t reported_ = 0;
  Clock::time_point last_report_{};
  Clock::time_point last_checkpoint_{};

  // Within one attempt.
  Decision decision_ = Decision::Undecided;
  std::uint64_t offset_ = 0;
  long status_ = 0;
  std::string space_reason_;
  int write_error_ = 0;
  std::uint64_t last_received_ = 0;
  bool over_limit_ = false;
  bool excess_ = false;
  Clock::time_point last_flush_{};

  // Several connections.
  SplitRules rules_;
  std::mutex split_mutex_;
  std::condition_variable connection_ended_;
  // Set once the first answer showed that ranges work for a file of known
  // size.
  bool ranges_work_ = false;
  bool one_connection_only_ = false;
  // Where the first connection's range ends (kNoEnd: the end of the file)
  // and whether it is appending now.
  std::uint64_t lead_end_ = kNoEnd;
  bool lead_active_ = false;
  bool lead_open_ended_ = false;
  bool lead_reached_end_ = false;
  // The claims of the connections writing at their own offsets.
  std::vector<ConnectionClaim> claims_;
  std::map<int, std::uint64_t> received_;
  std::set<int> give_back_;
  SlowConnectionWatch slow_;
  Clock::time_point last_sample_{};
  Clock::time_point last_open_{};
  int next_id_ = 1;
  int extra_running_ = 0;
  bool opened_extra_ = false;
  // Where the first connection's speed was last judged: when, and what it
  // had received by then.
  std::optional<Clock::time_point> lead_judged_at_;
  std::uint64_t lead_judged_bytes_ = 0;
  std::string sources_told_;
  // The other copies the first answer's Link headers name, and the address
  // each extra connection fetches from.
  std::optional<MirrorChoice> mirrors_;
  std::map<int, std::string> places_;
  int extra_write_error_ = 0;
  std::atomic<bool> stop_extra_{false};
  std::list<std::jthread> extra_;
  // Last: it goes first, while what it touches is still there.
  std::jthread metalink_;
};

bool RangeReceiver::OnAnswer(const Answer& answer) { return run_.RangeAnswer(id_, answer, *this); }
std::size_t RangeReceiver::OnData(const char* data, std::size_t size) { return run_.RangeData(id_, data, size, *this); }
bool RangeReceiver::OnTick(Clock::time_point now) { return run_.RangeTick(id_, now, *this); }
bool RangeReceiver::StopRequested() const { return run_.RangeStop(); }

void Run::Execute() {
  {
    std::lock_guard lock(control_.mutex);
    sink_.emplace(control_.part, setup_.target_name, setup_.options.reserve_step);
    control_.multi = source_.Ready() ? source_.Multi() : nullptr;
  }
  if (!no_thread_.empty()) {
    // As when the download's own thread cannot start: it waits, paused,
    // with the reason, and Resume tries again.
    Finish({End::Paused, NoThreadReason(no_thread_)});
    return;
  }
  if (!source_.Ready()) {
    Finish({End::Failed, "The download could not be set up."});
    return;
  }
  auto& state = Sink().State();
  if (state.address.empty()) state.address = core::AddressWithoutUserInfo(setup_.request.address);
  if (state.referer.empty()) state.referer = core::AddressWithoutUserInfo(setup_.request.page_address);
  if (state.suggested_name.empty()) state.suggested_name = setup_.request.suggested_name;
  if (state.suggested_name.empty()) state.suggested_name = Sink().Record().base_name;
  TakeDigests();
  if (Sink().OpenExisting() == PartSink::Opened::InUse) {
    Finish({End::InUse, {}});
    return;
  }
  // An earlier download's part counts as this one's data only once the
  // server has confirmed it is the same file.
  const bool candidate = Sink().Candidate();
  ever_had_data_ = !candidate && Sink().Length() > 0;
  {
    RunEvent started{RunEvent::Kind::Started};
    started.bytes = candidate ? 0 : Sink().Covered();
    started.total = candidate ? std::nullopt : Sink().Total();
    if (!candidate) started.path = Sink().PartPath();
    reported_ = started.bytes;
    Emit(std::move(started));
  }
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
    const auto wait = retry_.NextWait(last_received_ > 0, Clock::now());
    if (!wait) {
      Finish({End::Paused, GaveUpReason(setup_.options.give_up_after)});
      return;
    }
    RunEvent note{RunEvent::Kind::Note};
    note.text = ReconnectingNote(retry_.Tries());
    Emit(std::move(note));
    // A program killed during the wait loses nothing.
    if (Sink().IsOpen()) Checkpoint();
    std::unique_lock lock(control_.mutex);
    control_.wake.wait_for(lock, *wait, [&] { return control_.command.load() != Command::None; });
  }
}

std::optional<Run::Outcome> Run::Attempt() {
  auto& sink = Sink();
  decision_ = Decision::Undecided;
  status_ = 0;
  write_error_ = 0;
  over_limit_ = excess_ = false;
  space_reason_.clear();
  offset_ = sink.Length();
  ByteRanges present;
  present.Add(0, offset_);
  const auto claim = scheduler_.Next(present, sink.Total());
  if (claim) offset_ = claim->first;
  // The first connection's range ends where data from an earlier run (of
  // other connections) begins.
  lead_end_ = kNoEnd;
  for (const auto& range : sink.Present().Ranges()) {
    if (range.first > offset_) {
      lead_end_ = range.first;
      break;
    }
  }
  lead_active_ = true;
  lead_reached_end_ = false;
  opened_extra_ = false;
  received_.clear();
  const auto& state = sink.State();
  Expectation expectation;
  expectation.range_sent = (offset_ > 0 || lead_end_ != kNoEnd) && state.HasValidator() && !force_from_zero_;
  expectation.offset = offset_;
  if (expectation.range_sent && lead_end_ != kNoEnd) expectation.end = lead_end_;
  lead_open_ended_ = !expectation.end;
  expectation.etag = state.etag;
  expectation.last_modified = state.last_modified;
  expectation.total = state.total;
  expectation.candidate = sink.Candidate();
  last_flush_ = Clock::now();
  if (last_checkpoint_ == Clock::time_point{}) last_checkpoint_ = last_flush_;

  const auto result = source_.Fetch(expectation, *this);
  if (claim) scheduler_.Release(*claim);
  last_received_ = result.received;
  const CURLcode code = result.code;
  bool reached_end = false;
  bool extra = false;
  {
    std::lock_guard lock(split_mutex_);
    lead_active_ = false;
    // Also when the server's answer to a bounded range ended right there.
    reached_end = lead_reached_end_ ||
                  (lead_end_ != kNoEnd && sink.Total() && lead_end_ < *sink.Total() && sink.Length() >= lead_end_);
    extra = opened_extra_;
    if (sink.IsOpen() && !sink.Flush() && write_error_ == 0) write_error_ = sink.Error();
    Report(Clock::now(), true);
  }
  // The first connection's range has ended, or it dropped while others
  // work: it helps the others until the file is whole.
  if ((extra || reached_end) && !result.stopped && write_error_ == 0 && decision_ == Decision::Write && !over_limit_ &&
      sink.Total()) {
    FinishWithOtherConnections();
    last_received_ = std::max<std::uint64_t>(last_received_, 1);
  } else {
    StopExtraConnections();
  }
  if (!sink.Candidate()) ever_had_data_ = ever_had_data_ || sink.Covered() > 0;

  if (result.stopped) return Outcome{End::Stopped, {}};
  if (write_error_ != 0) return Outcome{End::Paused, WriteFailureReason(write_error_)};
  switch (decision_) {
    case Decision::NoSpace:
      return Outcome{End::Paused, space_reason_};
    case Decision::WriteFailed:
      return Outcome{End::Paused, WriteFailureReason(sink.Error())};
    case Decision::Complete:
      return Outcome{End::Completed, {}};
    case Decision::Mismatch:
      force_from_zero_ = true;
      return std::nullopt;
    case Decision::Refused:
      switch (JudgeRefusal(status_, setup_.allow_fallback && first_attempt_, ever_had_data_)) {
        case Refusal::HandBack:
          return Outcome{End::Fallback, {}};
        case Refusal::Expired:
          return Outcome{End::Paused, kExpiredLinkReason};
        case Refusal::Retry:
          return std::nullopt;
        case Refusal::Give:
          return Outcome{ever_had_data_ ? End::Paused : End::Failed, HttpRefusalReason(status_)};
      }
      return std::nullopt;
    case Decision::Write:
      if (over_limit_) return Outcome{End::Failed, downloads::UnannouncedLimitReason(setup_.unannounced_limit)};
      if (sink.Total() ? sink.Length() >= *sink.Total() : code == CURLE_OK) return Outcome{End::Completed, {}};
      break;
    case Decision::Undecided:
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

bool Run::OnAnswer(const Answer& answer) {
  status_ = answer.status;
  if (answer.insecure_redirect) insecure_redirect_ = true;
  switch (answer.kind) {
    case Answer::Kind::Whole:
      if (!StartOver(answer)) return false;
      Accepted(answer);
      return true;
    case Answer::Kind::Rest:
      if (!Continue(answer)) return false;
      Accepted(answer);
      return true;
    case Answer::Kind::Complete:
      decision_ = Decision::Complete;
      return false;
    case Answer::Kind::Mismatch:
      decision_ = Decision::Mismatch;
      return false;
    case Answer::Kind::Refused:
      decision_ = Decision::Refused;
      return false;
  }
  return false;
}

void Run::Accepted(const Answer& answer) {
  decision_ = Decision::Write;
  {
    FirstAnswerFacts facts;
    facts.status = static_cast<int>(answer.status);
    facts.accepts_byte_ranges = answer.accepts_ranges;
    facts.length = Sink().Total();
    facts.has_validator = (!answer.etag.empty() && answer.etag.rfind("W/", 0) != 0) || !answer.last_modified.empty();
    std::lock_guard lock(split_mutex_);
    ranges_work_ = RangesWork(facts);
    if (!mirrors_ && ranges_work_) {
      const auto links = ReadLinkHeaders(answer.links, answer.address);
      mirrors_.emplace(setup_.request.address, MirrorCandidates(links, nullptr), rules_.connections_per_host);
      mirrors_->ConnectionOpened(setup_.request.address);
      if (!links.metalinks.empty() && Sink().Total()) FetchMetalinkBeside(links.metalinks.front(), *Sink().Total());
    }
  }
  Sink().State().final_address = core::AddressWithoutUserInfo(answer.address);
  RunEvent response{RunEvent::Kind::Response};
  response.text = answer.address;
  response.total = Sink().Total();
  response.insecure_redirect = insecure_redirect_;
  Emit(std::move(response));
  if (!first_attempt_) Emit(RunEvent{RunEvent::Kind::Note});
}

// The body is the file from its first byte.
bool Run::StartOver(const Answer& answer) {
  auto& sink = Sink();
  const auto started = sink.StartOver(answer.total, answer.etag, answer.last_modified);
  if (started.created) {
    RunEvent path{RunEvent::Kind::WritingPath};
    path.path = sink.PartPath();
    Emit(std::move(path));
  }
  if (started.restarted) {
    RunEvent restarted{RunEvent::Kind::Restarted};
    restarted.total = answer.total;
    Emit(std::move(restarted));
  }
  if (started.step != PartSink::Step::Ok) {
    decision_ = started.step == PartSink::Step::NoSpace ? Decision::NoSpace : Decision::WriteFailed;
    space_reason_ = sink.SpaceReason();
    return false;
  }
  reported_ = 0;
  force_from_zero_ = false;
  TakePage();
  sink.SaveState();
  return true;
}

// The body is the rest of the part's file.
bool Run::Continue(const Answer& answer) {
  auto& sink = Sink();
  bool adopted = false;
  if (sink.Continue(offset_, answer.total, adopted) != PartSink::Step::Ok) {
    decision_ = Decision::NoSpace;
    space_reason_ = sink.SpaceReason();
    return false;
  }
  if (adopted) {
    ever_had_data_ = true;
    RunEvent event{RunEvent::Kind::Adopted};
    event.text = sink.Record().part_name;
    event.bytes = sink.Covered();
    event.total = sink.Total();
    event.path = sink.PartPath();
    Emit(std::move(event));
    reported_ = sink.Covered();
  }
  return true;
}

std::size_t Run::OnData(const char* data, std::size_t length) {
  std::lock_guard lock(split_mutex_);
  auto& sink = Sink();
  std::size_t usable = length;
  if (const auto& total = sink.Total()) {
    // Up to the end of the file, or of this connection's range where
    // others have taken the rest.
    const std::uint64_t end = std::min(*total, lead_end_);
    const std::uint64_t room = end - std::min(end, sink.Length());
    if (usable > room) {
      usable = static_cast<std::size_t>(room);
      if (end < *total) {
        lead_reached_end_ = true;
      } else {
        excess_ = true;
      }
    }
  } else if (sink.Length() + usable > setup_.unannounced_limit) {
    usable = static_cast<std::size_t>(setup_.unannounced_limit - sink.Length());
    over_limit_ = true;
  }
  if (usable > 0) {
    if (const int error = sink.Write(data, usable); error != 0) {
      write_error_ = error;
      return 0;
    }
  }
  received_[kLead] += usable;
  if (excess_ || over_limit_ || lead_reached_end_) return 0;
  return length;
}

bool Run::OnTick(Clock::time_point now) {
  std::lock_guard lock(split_mutex_);
  CommonTick(now);
  return write_error_ == 0 && extra_write_error_ == 0;
}

// What every connection's tick does, whichever comes: the buffer out after
// a while, the digests asked for, progress, checkpoints, the speeds and one
// more connection where that helps.
void Run::CommonTick(Clock::time_point now) {
  auto& sink = Sink();
  // A slow transfer still shows its progress often: the buffer goes out
  // after a while even when it is not full.
  if (sink.HasBuffered() && now - last_flush_ >= kReportInterval) {
    last_flush_ = now;
    if (!sink.Flush()) {
      write_error_ = sink.Error();
      return;
    }
  }
  TakeDigests();
  Report(now, false);
  if (now - last_checkpoint_ >= kCheckpointInterval) {
    Checkpoint();
    if (write_error_ != 0) return;
  }
  SampleSpeeds(now);
  MaybeOpenConnection(now);
}

SplitView Run::View() const {
  SplitView view;
  const auto& sink = *sink_;
  view.file_size = sink.Total().value_or(0);
  for (const auto& range : sink.Present().Ranges()) view.finished.push_back({range.first, range.end});
  if (lead_active_) {
    const std::uint64_t end = std::min(view.file_size, lead_end_);
    view.connections.push_back({kLead, {offset_, end}, std::min(sink.Length(), end)});
  }
  for (const auto& claim : claims_) view.connections.push_back(claim);
  return view;
}

void Run::SampleSpeeds(Clock::time_point now) {
  if (now - last_sample_ < kSampleInterval) return;
  last_sample_ = now;
  if (lead_active_) slow_.Sample(kLead, received_[kLead], now);
  for (const auto& claim : claims_) slow_.Sample(claim.id, received_[claim.id], now);
  // The first connection keeps its range: it is the one that continues the
  // data from byte 0.
  for (const int id : slow_.SlowOnes(now)) {
    if (id != kLead) give_back_.insert(id);
  }
}

void Run::MaybeOpenConnection(Clock::time_point now) {
  if (!ranges_work_ || stop_extra_ || !Sink().Total() || extra_write_error_ != 0) return;
  if (1 + extra_running_ >= setup_.options.max_connections) return;
  if (now - last_open_ < kSampleInterval) return;
  if (extra_running_ == 0 && !FirstConnectionNeedsHelp(now)) return;
  const auto place = NextPlace();
  if (!place) return;
  const bool mirror = *place != setup_.request.address;
  const int to_host =
      mirror
          ? 0
          : 1 + extra_running_ - static_cast<int>(std::count_if(places_.begin(), places_.end(), [&](const auto& entry) {
              return entry.second != setup_.request.address;
            }));
  if (!MayOpenConnection(View(), mirror ? 0 : to_host, ranges_work_, !mirror && one_connection_only_, rules_)) return;
  last_open_ = now;
  const int id = next_id_++;
  TransferRequest request = setup_.request;
  request.address = *place;
  try {
    extra_.emplace_back([this, id, request, mirror] {
      {
        RangeSource source(request, setup_.options, setup_.stall_timeout, pump_);
        if (source.Ready()) WorkOnClaims(id, source, mirror);
      }
      std::lock_guard lock(split_mutex_);
      if (mirrors_) mirrors_->ConnectionClosed(request.address);
      places_.erase(id);
      slow_.Forget(id);
      --extra_running_;
      TellSources();
      connection_ended_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to give: the connections at work go on without it.
    return;
  }
  places_[id] = *place;
  if (mirrors_) mirrors_->ConnectionOpened(*place);
  ++extra_running_;
  opened_extra_ = true;
  TellSources();
}

// Whether the first connection alone is slower than the rules call enough,
// judged over one window at a time, so that a server that slows down later
// is still helped then.
bool Run::FirstConnectionNeedsHelp(Clock::time_point now) {
  if (rules_.enough_speed == 0) return true;
  const std::uint64_t bytes = received_[kLead];
  if (!lead_judged_at_) {
    lead_judged_at_ = now;
    lead_judged_bytes_ = bytes;
    return false;
  }
  const auto elapsed = now - *lead_judged_at_;
  if (elapsed < rules_.enough_window) return false;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double speed = static_cast<double>(bytes - lead_judged_bytes_) / seconds;
  lead_judged_at_ = now;
  lead_judged_bytes_ = bytes;
  return speed < static_cast<double>(rules_.enough_speed);
}

std::optional<std::string> Run::NextPlace() const {
  if (!mirrors_) {
    if (one_connection_only_) return std::nullopt;
    return setup_.request.address;
  }
  for (const auto& usable : mirrors_->Usable()) {
    if (usable.original && one_connection_only_) continue;
    if (mirrors_->ConnectionsToHost(usable.host) < rules_.connections_per_host) return usable.address;
  }
  return std::nullopt;
}

void Run::FetchMetalinkBeside(const std::string& address, std::uint64_t total) {
  MetalinkFetchRules rules;
  rules.address = address;
  rules.file_name = Sink().State().suggested_name;
  rules.user_agent = setup_.options.user_agent;
  rules.ca_file = setup_.options.ca_file;
  rules.https_only = setup_.request.address.rfind("http://", 0) != 0;
  try {
    metalink_ = std::jthread([this, rules, total](std::stop_token stop) mutable {
      rules.stop_token = stop;
      core::CurlHandle curl;
      if (!curl) return;
      const auto reading = FetchMetalink(curl, rules);
      if (!reading.ok || !MetalinkFitsDownload(reading.file, total) || stop.stop_requested()) return;
      std::lock_guard lock(split_mutex_);
      if (mirrors_) mirrors_->Add(MirrorCandidates({}, &reading.file));
    });
  } catch (const std::system_error&) {
    // Without a thread for it the download goes on from what it has.
  }
}

bool Run::IsMirror(int id) const {
  const auto found = places_.find(id);
  return found != places_.end() && found->second != setup_.request.address;
}

void Run::TellSources() {
  const std::string text = SourcesText(1 + extra_running_, mirrors_ ? mirrors_->MirrorsInUse() : 0);
  if (text == sources_told_) return;
  sources_told_ = text;
  RunEvent event{RunEvent::Kind::Sources};
  event.text = text;
  Emit(std::move(event));
}

void Run::ExtendLead() {
  if (!lead_active_ || !lead_open_ended_ || lead_end_ == kNoEnd || lead_reached_end_) return;
  std::uint64_t end = kNoEnd;
  for (const auto& range : Sink().Present().Ranges()) {
    if (range.end > lead_end_ || range.first >= lead_end_) {
      if (range.first <= lead_end_) return;  // the data behind it is there
      end = std::min(end, range.first);
      break;
    }
  }
  for (const auto& claim : claims_) {
    if (claim.claim.begin >= lead_end_) end = std::min(end, claim.claim.begin);
  }
  if (end == lead_end_) return;
  lead_end_ = end;
}

void Run::HoldToOneConnection(const std::string& reason) {
  if (one_connection_only_) return;
  one_connection_only_ = true;
  RunEvent note{RunEvent::Kind::Note};
  note.text = reason;
  Emit(std::move(note));
}

void Run::WorkOnClaims(int id, RangeSource& source, bool mirror) {
  int failures = 0;
  for (;;) {
    Expectation expectation;
    {
      std::unique_lock lock(split_mutex_);
      std::optional<NextClaim> next;
      for (;;) {
        if (RangeStop() || extra_write_error_ != 0 || write_error_ != 0) return;
        if (id != kLead && !mirror && one_connection_only_) return;
        next = ChooseNextClaim(View(), rules_);
        if (next) break;
        // Nothing to take: the first connection waits for the others,
        // which may give a range back.
        if (id != kLead || extra_running_ == 0) return;
        connection_ended_.wait_for(lock, kSampleInterval);
      }
      if (next->shortens) {
        if (*next->shortens == kLead) {
          lead_end_ = next->span.begin;
        } else {
          for (auto& claim : claims_) {
            if (claim.id == *next->shortens) claim.claim.end = next->span.begin;
          }
        }
      }
      claims_.push_back({id, next->span, next->span.begin});
      const auto& state = Sink().State();
      expectation.range_sent = true;
      expectation.offset = next->span.begin;
      expectation.end = next->span.end;
      expectation.other_copy = mirror;
      if (!mirror) {
        expectation.etag = state.etag;
        expectation.last_modified = state.last_modified;
      }
      expectation.total = Sink().Total();
    }
    RangeReceiver receiver(*this, id);
    const auto result = source.Fetch(expectation, receiver);
    {
      std::lock_guard lock(split_mutex_);
      std::erase_if(claims_, [id](const ConnectionClaim& claim) { return claim.id == id; });
      ExtendLead();
      give_back_.erase(id);
      // A connection's speed is judged over its requests one after the
      // other, not afresh for each claim.
      if (receiver.gave_back) slow_.Forget(id);
      connection_ended_.notify_all();
    }
    if (result.stopped || receiver.refused) return;
    if (receiver.gave_back && id != kLead) return;
    if (receiver.written > 0) {
      failures = 0;
      continue;
    }
    if (++failures >= kExtraFailures) return;
    std::unique_lock lock(split_mutex_);
    connection_ended_.wait_for(lock, failures * kSampleInterval, [&] { return RangeStop(); });
  }
}

bool Run::RangeAnswer(int id, const Answer& answer, RangeReceiver& receiver) {
  std::lock_guard lock(split_mutex_);
  if (IsMirror(id) && mirrors_) {
    // Another copy is used only while it serves the same file's ranges:
    // anything else drops it for this download.
    if (answer.kind == Answer::Kind::Rest && answer.total == Sink().Total()) return true;
    const std::string reason = answer.kind == Answer::Kind::Rest ? "its file has another size"
                               : answer.kind == Answer::Kind::Whole
                                   ? "it ignores ranges"
                                   : "it answered HTTP " + std::to_string(answer.status);
    mirrors_->Drop(places_[id], "The mirror was left out: " + reason + ".");
    receiver.refused = true;
    return false;
  }
  if (answer.insecure_redirect) insecure_redirect_ = true;
  switch (answer.kind) {
    case Answer::Kind::Rest:
      if (answer.total == Sink().Total()) return true;
      HoldToOneConnection(OneConnectionReason("the server answered another connection with a file of another size"));
      break;
    case Answer::Kind::Whole:
      HoldToOneConnection(OneConnectionReason("the server ignores ranges on another connection"));
      break;
    case Answer::Kind::Mismatch:
    case Answer::Kind::Complete:
      HoldToOneConnection(OneConnectionReason("the server answered another connection with another version or range"));
      break;
    case Answer::Kind::Refused:
      if (answer.status == 429 || answer.status == 503) {
        HoldToOneConnection(
            OneConnectionReason("the server refuses more connections (HTTP " + std::to_string(answer.status) + ")"));
      } else if (id != kLead) {
        HoldToOneConnection(
            OneConnectionReason("the server refused another connection (HTTP " + std::to_string(answer.status) + ")"));
      }
      break;
  }
  receiver.refused = true;
  return false;
}

std::size_t Run::RangeData(int id, const char* data, std::size_t size, RangeReceiver& receiver) {
  std::lock_guard lock(split_mutex_);
  const auto found =
      std::find_if(claims_.begin(), claims_.end(), [id](const ConnectionClaim& claim) { return claim.id == id; });
  if (found == claims_.end()) return 0;
  // Never beyond the claim, which another connection may have shortened.
  const std::uint64_t room = found->claim.end - std::min(found->claim.end, found->position);
  const auto usable = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
  if (usable > 0) {
    if (const int error = Sink().WriteAt(found->position, data, usable); error != 0) {
      extra_write_error_ = error;
      return 0;
    }
  }
  found->position += usable;
  receiver.written += usable;
  received_[id] += usable;
  return usable == size ? size : 0;
}

bool Run::RangeTick(int id, Clock::time_point now, RangeReceiver& receiver) {
  std::lock_guard lock(split_mutex_);
  CommonTick(now);
  if (give_back_.contains(id)) {
    receiver.gave_back = true;
    return false;
  }
  return write_error_ == 0 && extra_write_error_ == 0;
}

bool Run::FinishWithOtherConnections() {
  WorkOnClaims(kLead, source_, false);
  {
    std::unique_lock lock(split_mutex_);
    connection_ended_.wait(lock, [&] { return extra_running_ == 0 || StopRequested() || extra_write_error_ != 0; });
  }
  StopExtraConnections();
  std::lock_guard lock(split_mutex_);
  auto& sink = Sink();
  if (extra_write_error_ != 0 && write_error_ == 0) write_error_ = extra_write_error_;
  extra_write_error_ = 0;
  if (!sink.JoinRun() && write_error_ == 0) write_error_ = sink.Error();
  Report(Clock::now(), true);
  return sink.Total() && sink.Present().Contains(0, *sink.Total());
}

void Run::StopExtraConnections() {
  if (extra_.empty()) return;
  stop_extra_ = true;
  if (pump_ && pump_->Multi()) curl_multi_wakeup(pump_->Multi());
  extra_.clear();
  stop_extra_ = false;
  std::lock_guard lock(split_mutex_);
  claims_.clear();
  give_back_.clear();
  extra_running_ = 0;
  TellSources();
}

void Run::Report(Clock::time_point now, bool force) {
  const std::uint64_t written = Sink().Covered();
  if (written <= reported_) return;
  if (!force && now - last_report_ < kReportInterval) return;
  last_report_ = now;
  RunEvent progress{RunEvent::Kind::Progress};
  progress.bytes = written - reported_;
  reported_ = written;
  Emit(std::move(progress));
}

void Run::Checkpoint() {
  last_checkpoint_ = Clock::now();
  if (Sink().SyncFailed()) return;
  TakePage();
  if (!Sink().Checkpoint()) write_error_ = Sink().Error();
}

// The page the engine has read since, if any. Not while the control's mutex
// is held.
void Run::TakePage() {
  std::optional<downloads::PageSnapshot> page;
  {
    std::lock_guard lock(control_.mutex);
    page.swap(control_.page);
  }
  if (page) Sink().KeepPageInState(*page);
}

// The digests asked for since; the data that has passed is read back once
// for each new one. Not while the control's mutex is held.
void Run::TakeDigests() {
  const unsigned asked = control_.digests_asked.load(std::memory_order_acquire);
  if (asked == digests_seen_) return;
  digests_seen_ = asked;
  std::vector<verify::HashAlgorithm> wanted;
  {
    std::lock_guard lock(control_.mutex);
    wanted = control_.digests;
  }
  for (const auto algorithm : wanted) Sink().AddDigest(algorithm);
}

void Run::Finish(Outcome outcome) {
  auto& sink = Sink();
  if (sink.IsOpen()) sink.Flush();
  TakePage();
  std::lock_guard lock(control_.mutex);
  control_.multi = nullptr;
  const Command command = control_.command.load();
  if (outcome.end == End::InUse) {
    // Neither the part nor its state is this run's to touch.
    sink.Close();
    Emit(RunEvent{RunEvent::Kind::InUse});
  } else if (command == Command::Cancel && outcome.end != End::Completed) {
    sink.Remove();
    Emit(RunEvent{RunEvent::Kind::Cancelled});
  } else {
    switch (outcome.end) {
      case End::Completed: {
        std::string error;
        if (auto placed = sink.Complete(error)) {
          RunEvent completed{RunEvent::Kind::Completed};
          completed.path = std::move(placed->path);
          completed.digests = std::move(placed->digests);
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
        sink.Pause();
        if (command != Command::Shutdown) {
          RunEvent paused{RunEvent::Kind::Paused};
          paused.text = outcome.reason;
          Emit(std::move(paused));
        }
        break;
      }
      case End::Failed: {
        sink.Remove();
        RunEvent failed{RunEvent::Kind::Failed};
        failed.text = outcome.reason;
        Emit(std::move(failed));
        break;
      }
      case End::Fallback:
        sink.Remove();
        Emit(RunEvent{RunEvent::Kind::Fallback});
        break;
      case End::InUse:
        break;
    }
  }
  sink.Close();
  control_.part = sink.Record();
  control_.running = false;
}

}  // namespace

void RunTransfer(RunSetup setup) {
  std::shared_ptr<CurlPump> pump = std::move(setup.pump);
  std::string no_thread;
  try {
    if (!pump) pump = CurlPump::Shared();
  } catch (const std::system_error& error) {
    no_thread = error.what();
  }
  Run(std::move(setup), std::move(pump), std::move(no_thread)).Execute();
}

}  // namespace korvela::transfer
