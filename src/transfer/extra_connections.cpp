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

// How often the connections' speeds are sampled, and the least time between
// opening two more connections.
constexpr auto kSampleInterval = 250ms;
// Requests of one more connection in a row that bring nothing before it
// gives up (its range goes to the others).
constexpr int kExtraFailures = 3;

}  // namespace

bool RangeReceiver::OnAnswer(const Answer& answer) { return run_.RangeAnswer(id_, answer, *this); }
std::size_t RangeReceiver::OnData(const char* data, std::size_t size) { return run_.RangeData(id_, data, size, *this); }
bool RangeReceiver::OnTick(Clock::time_point now) { return run_.RangeTick(id_, now, *this); }
bool RangeReceiver::StopRequested() const { return run_.RangeStop(); }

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
  for (auto& connection : view.connections) connection.speed = slow_.RecentSpeed(connection.id).value_or(0);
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
  if (!ranges_work_ || original_only_ || stop_extra_ || !Sink().Total() || extra_write_error_ != 0) return;
  if (1 + extra_running_ >= setup_.options.max_connections) return;
  // Once the first extra connection to the original has had data, the
  // server is known to take more than one: every further connection the
  // rules allow opens in the same turn (a burst: the same `now`, see below).
  // Otherwise one at a time, a sample interval apart, so that a server that
  // refuses a second connection is asked once.
  const bool burst = ExtraToOriginalHadData() && (extra_running_ == 1 || now == last_open_);
  if (!burst && now - last_open_ < kSampleInterval) return;
  if (extra_running_ == 0 && !FirstConnectionNeedsHelp(now)) return;
  const auto place = NextPlace();
  if (!place) return;
  const bool mirror = *place != setup_.request.address;
  const int to_host = mirror ? 0 : ConnectionsToOriginal();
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
  // A server that holds each connection to a rate gives each one only its
  // share from its first byte, so one opened a sample interval later only
  // loses that interval's share; nothing learnt in between changes whether
  // it opens.
  if (burst) MaybeOpenConnection(now);
}

bool Run::ExtraToOriginalHadData() const {
  return std::any_of(places_.begin(), places_.end(), [&](const auto& entry) {
    const auto got = received_.find(entry.first);
    return entry.second == setup_.request.address && got != received_.end() && got->second > 0;
  });
}

// The first connection and the extra ones to the original address.
int Run::ConnectionsToOriginal() const {
  return 1 + extra_running_ - static_cast<int>(std::count_if(places_.begin(), places_.end(), [&](const auto& entry) {
           return entry.second != setup_.request.address;
         }));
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
      if (mirrors_) {
        mirrors_->Add(MirrorCandidates({}, &reading.file));
        KeepSourcesInState();
      }
      if (reading.file.pieces) StartPieceChecks(*reading.file.pieces, total);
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

void Run::KeepSourcesInState() {
  if (!mirrors_) return;
  auto& state = Sink().State();
  state.mirrors.clear();
  for (const auto& usable : mirrors_->Usable()) {
    if (!usable.original) state.mirrors.push_back({usable.address, usable.priority});
  }
  state.left_out.clear();
  for (const auto& dropped : mirrors_->Dropped()) state.left_out.push_back({dropped.address, dropped.reason});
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
        if (id != kLead && ((!mirror && one_connection_only_) || original_only_)) return;
        if (mirror && PlaceDropped(id)) return;
        SplitView view = View();
        view.speed = slow_.RecentSpeed(id).value_or(0);
        next = ChooseNextClaim(view, rules_);
        if (next) break;
        // Nothing to take: the first connection waits for the others,
        // which may give a range back.
        if (id != kLead || extra_running_ == 0) return;
        connection_ended_.wait_for(lock, kSampleInterval);
      }
      if (next->shortens) {
        // The first connection's own range while it appends; its claim
        // once it works on claims like the others.
        if (*next->shortens == kLead && lead_active_) lead_end_ = next->span.begin;
        for (auto& claim : claims_) {
          if (claim.id == *next->shortens) claim.claim.end = next->span.begin;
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
      if ((answer.status == 429 || answer.status == 503) && ExtraToOriginalHadData()) {
        // A server that takes only so many connections at once: those it
        // took go on, and no more are opened to it.
        rules_.connections_per_host = std::max(2, std::min(rules_.connections_per_host, ConnectionsToOriginal() - 1));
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
  std::lock_guard lock(split_mutex_);
  const auto found =
      std::find_if(claims_.begin(), claims_.end(), [id](const ConnectionClaim& claim) { return claim.id == id; });
  if (found == claims_.end()) return 0;
  if (give_back_.contains(id)) {
    // Told to stop (slow, or its source was left out): nothing more of it.
    receiver.gave_back = true;
    return 0;
  }
  // Never beyond the claim, which another connection may have shortened.
  const std::uint64_t room = found->claim.end - std::min(found->claim.end, found->position);
  const auto usable = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
  if (usable > 0) {
    span_sources_.Wrote({found->position, found->position + usable}, PlaceOf(id));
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
  for (;;) {
    std::size_t failures = 0;
    {
      std::lock_guard lock(split_mutex_);
      failures = piece_failures_.Failures();
    }
    WorkOnClaims(kLead, source_, false);
    {
      std::unique_lock lock(split_mutex_);
      connection_ended_.wait(lock, [&] { return extra_running_ == 0 || StopRequested() || extra_write_error_ != 0; });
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

}  // namespace korvela::transfer::detail
