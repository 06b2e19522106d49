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
#include "transfer/retry_policy.h"
#include "transfer/transfer_texts.h"

namespace korvela::transfer {
namespace detail {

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
  connections_.ResetAttempt();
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
  setup_lock.unlock();
  last_flush_ = Clock::now();
  if (last_checkpoint_ == Clock::time_point{}) last_checkpoint_ = last_flush_;

  // A new download is asked for first where its navigation set out for, so
  // that what the redirects on the way say is read; the address the browser
  // reached stays the fallback.
  from_start_ =
      first_attempt_ && !expectation.range_sent && sink.Covered() == 0 && !sink.Candidate() && StartsElsewhere();
  if (from_start_) source_.StartAt(setup_.request.start_address);
  auto result = source_.Fetch(expectation, *this);
  if (from_start_) {
    from_start_ = false;
    source_.StartAt(setup_.request.address);
    if (!result.stopped &&
        (decision_ == Decision::Undecided || decision_ == Decision::Refused || decision_ == Decision::Mismatch)) {
      decision_ = Decision::Undecided;
      status_ = 0;
      result = source_.Fetch(expectation, *this);
    }
  }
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
    extra = connections_.OpenedAny();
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
  return Judge(code);
}

// What the attempt's end leads to: the run's outcome, or nothing for one
// more attempt.
std::optional<Run::Outcome> Run::Judge(CURLcode code) {
  auto& sink = Sink();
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
