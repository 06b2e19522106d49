#include "transfer/transfer_run.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/web_address.h"
#include "downloads/download_naming.h"
#include "transfer/curl_pump.h"
#include "transfer/download_run.h"
#include "transfer/link_header.h"
#include "transfer/mirror_sources.h"
#include "transfer/range_split.h"
#include "transfer/retry_policy.h"
#include "transfer/transfer_texts.h"

namespace korvela::transfer {
namespace detail {
namespace {

using namespace std::chrono_literals;

// Progress reaches the GUI thread at most this often, as one sum.
constexpr auto kReportInterval = 100ms;
// How often the part is synced and the state file records how much of it is
// safe on the disk.
constexpr auto kCheckpointInterval = 2s;

}  // namespace

void Run::Execute() {
  {
    std::lock_guard lock(control_.mutex);
    sink_.emplace(control_.part, setup_.target_name, setup_.options.reserve_step);
    sink_->OnSpanWritten([this](std::uint64_t first, std::uint64_t end) { SpanWritten(first, end); });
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
    {
      std::lock_guard split_lock(split_mutex_);
      if (Sink().IsOpen()) Checkpoint();
    }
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
  std::unique_lock setup_lock(split_mutex_);
  lead_rewound_ = false;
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
  setup_lock.unlock();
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
  // The pieces the first connection completed are checked before its data
  // counts as the file's: one that fails rewinds it.
  WaitForChecks();
  {
    std::lock_guard lock(split_mutex_);
    reached_end = reached_end || lead_reached_end_;
    if (!extra && !reached_end && extra_write_error_ != 0 && write_error_ == 0) {
      write_error_ = extra_write_error_;
      extra_write_error_ = 0;
    }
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
  // A checkpoint still syncing ends before the outcome is judged: its
  // failure is this attempt's.
  checkpoints_.Drain();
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
      // The mirrors an earlier run used join at once; those it left out
      // stay out. Both as the state file says, through the same choice.
      auto candidates = MirrorCandidates(links, nullptr);
      const auto& kept = Sink().State();
      for (const auto& mirror : kept.mirrors) candidates.push_back({mirror.address, mirror.priority, {}});
      mirrors_.emplace(setup_.request.address, candidates, rules_.connections_per_host);
      for (const auto& mirror : kept.left_out) mirrors_->Exclude(mirror.address, mirror.reason);
      mirrors_->ConnectionOpened(setup_.request.address);
      KeepSourcesInState();
      if (!links.metalinks.empty() && Sink().Total()) {
        FetchMetalinkBeside(links.metalinks.front(), *Sink().Total());
      } else if (Sink().Total() && *Sink().Total() >= rules_.min_remaining) {
        // No metalink named, but the file is large enough to be split: the
        // host may publish NAME.meta4 beside it (openSUSE's do), asked for
        // once on the metalink's thread; the original address first, the
        // one that answered where that has no file name.
        std::string beside = MetalinkBeside(setup_.request.address);
        if (beside.empty()) beside = MetalinkBeside(answer.address);
        if (!beside.empty()) FetchMetalinkBeside(beside, *Sink().Total());
      }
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
  std::unique_lock lock(split_mutex_);
  const auto started = sink.StartOver(answer.total, answer.etag, answer.last_modified);
  // A check of the part of before is void, and every piece is to come.
  ++part_generation_;
  check_queue_.clear();
  std::fill(piece_states_.begin(), piece_states_.end(), PieceState::Open);
  span_sources_.Clear();
  lock.unlock();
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
  std::unique_lock lock(split_mutex_);
  const auto step = sink.Continue(offset_, answer.total, adopted);
  lock.unlock();
  if (step != PartSink::Step::Ok) {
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
  // A piece of this answer's data failed its check: the rest goes as claims.
  if (lead_rewound_) return 0;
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
    span_sources_.Wrote({sink.Length(), sink.Length() + usable}, setup_.request.address);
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
    CheckpointAside();
    if (write_error_ != 0) return;
  } else if (!checkpoints_.Busy()) {
    // Between checkpoints the disk is given what came, on the same thread
    // as the syncs: the last sync then waits for little.
    if (auto writeback = sink.TakeWriteback()) {
      checkpoints_.Start([job = std::make_shared<PartSink::PendingWriteback>(std::move(*writeback))] {
        StartWriteback(job->fd.Get(), job->offset, job->length);
      });
    }
  }
  SampleSpeeds(now);
  MaybeOpenConnection(now);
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

void Run::CheckpointAside() {
  if (checkpoints_.Busy()) return;
  last_checkpoint_ = Clock::now();
  auto& sink = Sink();
  if (sink.SyncFailed()) return;
  TakePage();
  if (!sink.Flush()) {
    write_error_ = sink.Error();
    return;
  }
  auto pending = sink.PrepareCheckpoint();
  if (!pending) return;
  auto job = std::make_shared<PartSink::PendingCheckpoint>(std::move(*pending));
  const bool started = checkpoints_.Start([this, job] {
    const int error = Sink().FinishCheckpoint(*job);
    std::lock_guard lock(split_mutex_);
    if (error == 0) {
      Sink().CheckpointDone(*job);
      return;
    }
    Sink().SyncFailedWith(error);
    if (write_error_ == 0) write_error_ = error;
  });
  if (started) return;
  // No thread for it: the sync runs here, as the data waits.
  if (const int error = sink.FinishCheckpoint(*job); error != 0) {
    sink.SyncFailedWith(error);
    write_error_ = error;
  } else {
    sink.CheckpointDone(*job);
  }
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
  StopPieceChecker();
  auto& sink = Sink();
  if (sink.IsOpen()) sink.Flush();
  TakePage();
  // The digests' last read-backs and the sync of the file come before the
  // lock that the window's thread takes too, so that it never waits for
  // them.
  if (outcome.end == End::Completed && control_.command.load() != Command::Cancel) sink.Settle();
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

}  // namespace detail

void RunTransfer(RunSetup setup) {
  std::shared_ptr<CurlPump> pump = std::move(setup.pump);
  std::string no_thread;
  try {
    if (!pump) pump = CurlPump::Shared();
  } catch (const std::system_error& error) {
    no_thread = error.what();
  }
  detail::Run(std::move(setup), std::move(pump), std::move(no_thread)).Execute();
}

}  // namespace korvela::transfer
