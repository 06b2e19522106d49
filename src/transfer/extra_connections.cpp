#include "transfer/download_run.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "core/curl_easy.h"
#include "transfer/curl_pump.h"
#include "transfer/mirror_choice.h"
#include "transfer/mirror_sources.h"
#include "transfer/piece_failures.h"
#include "transfer/range_source.h"
#include "transfer/range_split.h"
#include "transfer/transfer_texts.h"

// The connections of one download besides the first: when to open one and
// to which place, the claims they work on, their answers, data and ticks,
// and their end.

namespace korvela::transfer::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kSampleInterval = ConnectionSet::kSampleInterval;
// Requests of one more connection in a row that bring nothing before it
// gives up (its range goes to the others).
constexpr int kExtraFailures = 3;

}  // namespace

bool RangeReceiver::OnAnswer(const Answer& answer) { return run_.RangeAnswer(id_, answer, *this); }
std::size_t RangeReceiver::OnData(const char* data, std::size_t size) { return run_.RangeData(id_, data, size, *this); }
bool RangeReceiver::OnTick(Clock::time_point now) { return run_.RangeTick(id_, now, *this); }
bool RangeReceiver::StopRequested() const { return run_.StopRequested() || stop_.stop_requested(); }

SplitView Run::View() const {
  SplitView view;
  const auto& sink = *sink_;
  view.file_size = sink.Total().value_or(0);
  for (const auto& range : sink.Present().Ranges()) view.finished.push_back({range.first, range.end});
  if (lead_active_) {
    const std::uint64_t end = std::min(view.file_size, lead_end_);
    view.connections.push_back({kLead, {offset_, end}, std::min(sink.Length(), end)});
  }
  for (const auto& claim : connections_.Claims()) view.connections.push_back(claim);
  for (auto& connection : view.connections) connection.speed = connections_.RecentSpeed(connection.id).value_or(0);
  return view;
}

void Run::MaybeOpenConnection(Clock::time_point now) {
  if (!ranges_work_ || original_only_ || !Sink().Total() || extra_write_error_ != 0) return;
  const int running = connections_.Running();
  if (1 + running >= setup_.options.max_connections) return;
  // Once the first extra connection to the original has had data, the
  // server is known to take more than one: every further connection the
  // rules allow opens in the same turn (a burst: the same `now`, see below).
  // Otherwise one at a time, a sample interval apart, so that a server that
  // refuses a second connection is asked once.
  const bool burst = connections_.ExtraToOriginalHadData() && (running == 1 || connections_.OpenedAt(now));
  if (!connections_.MayOpenAt(now, burst)) return;
  if (running == 0 && !connections_.FirstNeedsHelp(now)) return;
  const auto place = connections_.NextPlace(!one_connection_only_);
  if (!place) return;
  const bool mirror = *place != setup_.request.address;
  const int to_host = mirror ? 0 : connections_.ToOriginal();
  if (!MayOpenConnection(View(), to_host, ranges_work_, !mirror && one_connection_only_, rules_)) return;
  const auto work = [this, mirror](int id, const std::string& address, std::stop_token stop) {
    TransferRequest request = setup_.request;
    request.address = address;
    RangeSource source(request, setup_.options, setup_.stall_timeout, pump_);
    if (source.Ready()) WorkOnClaims(id, source, mirror, stop);
  };
  // Told under the lock that the waiters hold, once the set has counted the
  // connection gone, so that no waiter misses it.
  const auto ended = [this] {
    std::lock_guard lock(split_mutex_);
    TellSources();
    connection_ended_.notify_all();
  };
  const auto opened = connections_.Open(*place, now, work, ended);
  if (!opened) return;
  TellSources();
  // A server that holds each connection to a rate gives each one only its
  // share from its first byte, so one opened a sample interval later only
  // loses that interval's share; nothing learnt in between changes whether
  // it opens.
  if (burst) MaybeOpenConnection(now);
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
      if (stop.stop_requested()) return;
      // A metalink that cannot be used costs its request and a line in the
      // log; the row does not hear of it.
      if (!reading.ok) {
        std::cerr << "korvela-downloader: the metalink " << rules.address << " is not used: " << reading.error
                  << std::endl;
        return;
      }
      if (const auto fits = MetalinkFitsDownload(reading.file, total); !fits) {
        std::cerr << "korvela-downloader: the metalink " << rules.address << " is not used: " << fits.error
                  << std::endl;
        return;
      }
      std::lock_guard lock(split_mutex_);
      // Once the run has ended, its sink and state are no longer shared.
      if (finished_) return;
      KnowFileHash(reading.file.hashes);
      if (connections_.HasMirrors()) {
        connections_.AddMirrors(MirrorCandidates({}, &reading.file));
        KeepSourcesInState();
      }
      if (reading.file.pieces) StartPieceChecks(*reading.file.pieces, total);
    });
  } catch (const std::system_error&) {
    // Without a thread for it the download goes on from what it has.
  }
}

void Run::TellSources() {
  const std::string text = SourcesText(1 + connections_.Running(), connections_.MirrorsInUse());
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
  for (const auto& claim : connections_.Claims()) {
    if (claim.claim.begin >= lead_end_) end = std::min(end, claim.claim.begin);
  }
  if (end == lead_end_) return;
  lead_end_ = end;
}

void Run::KeepSourcesInState() {
  auto kept = connections_.MirrorsToKeep();
  if (!kept) return;
  auto& state = Sink().State();
  state.mirrors = std::move(kept->mirrors);
  state.left_out = std::move(kept->left_out);
}

void Run::LeaveMirrorOut(int id, const char* note) {
  std::lock_guard lock(split_mutex_);
  if (!connections_.DropMirror(connections_.PlaceOf(id), note)) return;
  KeepSourcesInState();
  RunEvent event{RunEvent::Kind::Note};
  event.text = note;
  Emit(std::move(event));
}

void Run::HoldToOneConnection(const std::string& reason) {
  if (one_connection_only_) return;
  one_connection_only_ = true;
  RunEvent note{RunEvent::Kind::Note};
  note.text = reason;
  Emit(std::move(note));
}

void Run::WorkOnClaims(int id, RangeSource& source, bool mirror, const std::stop_token& stop) {
  const auto stopped = [&] { return StopRequested() || stop.stop_requested(); };
  if (mirror && !ProbeMirror(id, source, stop)) return;
  const std::string place = connections_.PlaceOf(id);
  int failures = 0;
  for (;;) {
    Expectation expectation;
    {
      std::unique_lock lock(split_mutex_);
      std::optional<NextClaim> next;
      for (;;) {
        if (stopped() || extra_write_error_ != 0 || write_error_ != 0) return;
        if (id != kLead && ((!mirror && one_connection_only_) || original_only_)) return;
        if (mirror && connections_.PlaceDropped(id)) return;
        SplitView view = View();
        view.speed = connections_.RecentSpeed(id).value_or(0);
        next = ChooseNextClaim(view, rules_);
        if (next) break;
        // Nothing to take: the first connection waits for the others,
        // which may give a range back.
        if (id != kLead || connections_.Running() == 0) return;
        connection_ended_.wait_for(lock, kSampleInterval);
      }
      if (next->shortens) {
        // The first connection's own range while it appends; its claim
        // once it works on claims like the others.
        if (*next->shortens == kLead && lead_active_) lead_end_ = next->span.begin;
        connections_.ShortenClaim(*next->shortens, next->span.begin);
      }
      connections_.AddClaim({id, next->span, next->span.begin});
      const auto& state = Sink().State();
      expectation.range_sent = true;
      expectation.offset = next->span.begin;
      expectation.end = next->span.end;
      expectation.other_copy = mirror;
      expectation.local_network_allowed = original_on_local_network_;
      if (!mirror) {
        expectation.etag = state.etag;
        expectation.last_modified = state.last_modified;
      }
      expectation.total = Sink().Total();
    }
    RangeReceiver receiver(*this, id, place, stop);
    const auto result = source.Fetch(expectation, receiver);
    {
      std::lock_guard lock(split_mutex_);
      connections_.EndClaim(id, receiver.gave_back);
      ExtendLead();
      connection_ended_.notify_all();
    }
    if (mirror && (result.left_https || result.to_local_network)) {
      LeaveMirrorOut(id, result.left_https ? kMirrorLeftHttpsNote : kMirrorToLocalNetworkNote);
      return;
    }
    if (result.stopped || receiver.refused) return;
    if (receiver.gave_back && id != kLead) return;
    if (receiver.written > 0) {
      failures = 0;
      continue;
    }
    if (++failures >= kExtraFailures) return;
    std::unique_lock lock(split_mutex_);
    connection_ended_.wait_for(lock, failures * kSampleInterval, stopped);
  }
}

bool Run::RangeAnswer(int id, const Answer& answer, RangeReceiver& receiver) {
  std::lock_guard lock(split_mutex_);
  if (connections_.IsMirror(id)) {
    // Another copy is used only while it serves the same file's ranges:
    // anything else drops it for this download.
    const bool same_size = answer.kind == Answer::Kind::Rest && answer.total == Sink().Total();
    if (same_size && !DigestContradicts(answer)) return true;
    const std::string reason = same_size                           ? "its file differs from the original's"
                               : answer.kind == Answer::Kind::Rest ? "its file has another size"
                               : answer.kind == Answer::Kind::Whole
                                   ? "it ignores ranges"
                                   : "it answered HTTP " + std::to_string(answer.status);
    connections_.DropMirror(connections_.PlaceOf(id), "The mirror was left out: " + reason + ".");
    KeepSourcesInState();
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
      if ((answer.status == 429 || answer.status == 503) && connections_.ExtraToOriginalHadData()) {
        // A server that takes only so many connections at once: those it
        // took go on, and no more are opened to it.
        rules_.connections_per_host = std::max(2, std::min(rules_.connections_per_host, connections_.ToOriginal() - 1));
        connections_.LimitPerHost(rules_.connections_per_host);
      } else if (answer.status == 429 || answer.status == 503) {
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
  if (receiver.expected) {
    // A mirror's first range: compared, never written.
    const std::string& expected = *receiver.expected;
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(receiver.written, expected.size()));
    const std::size_t compared = std::min(size, expected.size() - at);
    if (expected.compare(at, compared, data, compared) != 0) {
      receiver.differs = true;
      return 0;
    }
    receiver.written += compared;
    return compared == size ? size : 0;
  }
  std::lock_guard lock(split_mutex_);
  // The claims change only under this lock, so the slot stays as it is
  // until the data is written and counted.
  const auto slot = connections_.SlotOf(id);
  if (!slot) return 0;
  if (slot->giving_back) {
    // Told to stop (slow, or its source was left out): nothing more of it.
    receiver.gave_back = true;
    return 0;
  }
  // Never beyond the claim, which another connection may have shortened.
  const auto usable = static_cast<std::size_t>(std::min<std::uint64_t>(slot->room, size));
  if (usable > 0) {
    span_sources_.Wrote({slot->position, slot->position + usable}, receiver.place);
    if (const int error = Sink().WriteAt(slot->position, data, usable); error != 0) {
      extra_write_error_ = error;
      return 0;
    }
  }
  connections_.Advance(id, usable);
  receiver.written += usable;
  return usable == size ? size : 0;
}

bool Run::RangeTick(int id, Clock::time_point now, RangeReceiver& receiver) {
  std::lock_guard lock(split_mutex_);
  CommonTick(now);
  if (connections_.GivingBack(id)) {
    receiver.gave_back = true;
    return false;
  }
  return write_error_ == 0 && extra_write_error_ == 0;
}

bool Run::FinishWithOtherConnections() {
  for (;;) {
    const bool whole = FinishClaims();
    // A file that mirrors helped with is checked against its hash before
    // it counts as whole; once, from the original address alone after.
    if (!whole || write_error_ != 0 || !RefetchAfterFileHash()) return whole;
  }
}

bool Run::FinishClaims() {
  for (;;) {
    std::size_t failures = 0;
    {
      std::lock_guard lock(split_mutex_);
      failures = piece_failures_.Failures();
    }
    WorkOnClaims(kLead, source_, false, {});
    {
      std::unique_lock lock(split_mutex_);
      connection_ended_.wait(lock,
                             [&] { return connections_.Running() == 0 || StopRequested() || extra_write_error_ != 0; });
    }
    // A piece that fails its check now leaves a span to fetch again.
    WaitForChecks();
    std::lock_guard lock(split_mutex_);
    const auto& sink = Sink();
    if (piece_failures_.Failures() == failures || StopRequested() || extra_write_error_ != 0 || write_error_ != 0 ||
        (sink.Total() && sink.Present().Contains(0, *sink.Total()))) {
      break;
    }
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
  const bool stopped = connections_.StopAll([this] {
    if (pump_ && pump_->Multi()) curl_multi_wakeup(pump_->Multi());
    std::lock_guard lock(split_mutex_);
    connection_ended_.notify_all();
  });
  if (!stopped) return;
  std::lock_guard lock(split_mutex_);
  TellSources();
}

}  // namespace korvela::transfer::detail
