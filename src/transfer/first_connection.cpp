#include <algorithm>
#include <string>
#include <utility>

#include "core/web_address.h"
#include "transfer/digest_header.h"
#include "transfer/download_run.h"
#include "transfer/link_header.h"
#include "transfer/local_network.h"
#include "transfer/mirror_sources.h"
#include "transfer/range_split.h"

// The first connection of a download's run: its answers (the file from its
// first byte, or the rest of the part), what the first answer says about
// ranges and other copies, and its data, appended from byte 0.

namespace korvela::transfer::detail {

bool Run::OnAnswer(const Answer& answer) {
  if (from_start_ && !LandedOnTheFile(answer)) return false;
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
    // The original's own word on its file's hash.
    KnowFileHash(ReadDigestHeader(answer.digest));
    if (ranges_work_) FindOtherCopies(answer);
    Sink().State().final_address = core::AddressWithoutUserInfo(answer.address);
  }
  RunEvent response{RunEvent::Kind::Response};
  response.text = answer.address;
  response.total = Sink().Total();
  response.insecure_redirect = insecure_redirect_;
  Emit(std::move(response));
  if (!first_attempt_) Emit(RunEvent{RunEvent::Kind::Note});
}

void Run::FindOtherCopies(const Answer& answer) {
  // What every answer on the way says, the redirects' first.
  std::vector<AnsweredLinks> way = answer.redirect_links;
  way.push_back({answer.address, answer.links});
  const auto links = ReadLinkHeadersOnTheWay(way);
  // The mirrors an earlier run used join at once; those it left out
  // stay out. Both as the state file says, through the same choice.
  auto candidates = MirrorCandidates(links, nullptr);
  const auto& kept = Sink().State();
  for (const auto& mirror : kept.mirrors) candidates.push_back({mirror.address, mirror.priority, {}});
  original_on_local_network_ = IsLocalNetworkAddress(setup_.request.address) || IsLocalNetworkHost(answer.primary_ip);
  if (!connections_.ChooseMirrors(candidates, kept.left_out, original_on_local_network_)) return;
  KeepSourcesInState();
  if (!links.metalinks.empty() && Sink().Total()) {
    FetchMetalinkBeside(links.metalinks.front(), *Sink().Total());
  } else if (Sink().Total() && *Sink().Total() >= rules_.min_remaining) {
    // No metalink named, but the file is large enough to be split: the
    // host may publish NAME.meta4 beside it (openSUSE's do), asked for
    // once on the metalink's thread: beside the address the navigation
    // set out for (the vendor's, before its redirect to a mirror) first,
    // then the original address, the one that answered where those
    // have no file name.
    std::string beside = MetalinkBeside(setup_.request.start_address);
    if (beside.empty()) beside = MetalinkBeside(setup_.request.address);
    if (beside.empty()) beside = MetalinkBeside(answer.address);
    if (!beside.empty()) FetchMetalinkBeside(beside, *Sink().Total());
  }
}

// The body is the file from its first byte.
bool Run::StartOver(const Answer& answer) {
  auto& sink = Sink();
  // The metalink's thread writes the state's mirrors under this lock: it is
  // held from the new part to the state file that describes it, so the file
  // never mixes the state of before with the one of now.
  std::lock_guard lock(split_mutex_);
  const auto started = sink.StartOver(answer.total, answer.etag, answer.last_modified);
  // A check of the part of before is void, and every piece is to come.
  checker_.Restart();
  span_sources_.Clear();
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
  connections_.Received(kLead, usable);
  if (excess_ || over_limit_ || lead_reached_end_) return 0;
  return length;
}

}  // namespace korvela::transfer::detail
