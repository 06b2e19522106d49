#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/digest_header.h"
#include "transfer/download_run.h"
#include "transfer/mirror_choice.h"
#include "transfer/transfer_texts.h"
#include "verify/digest.h"

// Whether a mirror serves the original's file and not another one of the
// same size: its Digest header against the file's hash, its first range
// against the original's bytes where no hash is known, and the whole file
// against its hash before it is complete, what mirrors wrote fetched again
// from the original where that fails.

namespace korvela::transfer::detail {
namespace {

using namespace std::chrono_literals;

// How much of the original's data a mirror without any hash fetches first,
// to compare.
constexpr std::uint64_t kProbeBytes = 64 * 1024;
constexpr auto kProbeWait = ConnectionSet::kSampleInterval;
// Requests of a probe in a row that bring nothing before the mirror is
// given up for this connection.
constexpr int kProbeFailures = 3;

constexpr const char* kDiffersReason = "The mirror was left out: its file differs from the original's.";

bool SamePlace(const std::string& one, const std::string& other) {
  return MirrorChoice::Key(one) == MirrorChoice::Key(other);
}

}  // namespace

void Run::KnowFileHash(const std::vector<MetalinkHash>& hashes) {
  const MetalinkHash* strongest = StrongestHash(hashes);
  if (!strongest) return;
  if (file_hash_ && verify::Strength(file_hash_->algorithm) >= verify::Strength(strongest->algorithm)) return;
  file_hash_ = *strongest;
  // The digests take it as the data passes, so that the check of the whole
  // file costs no second read.
  Sink().AddDigest(strongest->algorithm);
}

bool Run::DigestContradicts(const Answer& answer) const {
  if (!file_hash_ || answer.digest.empty()) return false;
  const auto told = ReadDigestHeader(answer.digest);
  return std::any_of(told.begin(), told.end(), [&](const MetalinkHash& hash) {
    return hash.algorithm == file_hash_->algorithm && hash.hex != file_hash_->hex;
  });
}

bool Run::MirrorTrusted(const std::string& place) const {
  return Checking() || file_hash_.has_value() || connections_.Vouched(place);
}

bool Run::ProbeMirror(int id, RangeSource& source, const std::stop_token& stop) {
  const std::string place = connections_.PlaceOf(id);
  const auto stopped = [&] { return StopRequested() || stop.stop_requested(); };
  int failures = 0;
  for (;;) {
    RangeReceiver receiver(*this, id, place, stop);
    Expectation expectation;
    {
      std::unique_lock lock(split_mutex_);
      for (;;) {
        if (stopped() || original_only_ || finished_ || connections_.PlaceDropped(id)) return false;
        if (MirrorTrusted(place)) return true;
        // The original's data from byte 0, the latest of it: the start of
        // two editions of an image is often the same.
        const std::uint64_t from_start = Sink().Present().FromStart();
        const std::uint64_t want = std::min<std::uint64_t>(kProbeBytes, Sink().Total().value_or(0));
        if (want > 0 && from_start >= want && Sink().Fd() >= 0) {
          std::string bytes(want, '\0');
          const std::uint64_t begin = from_start - want;
          const ssize_t got = ::pread(Sink().Fd(), bytes.data(), want, static_cast<off_t>(begin));
          if (got == static_cast<ssize_t>(want)) {
            receiver.expected = std::move(bytes);
            expectation.range_sent = true;
            expectation.offset = begin;
            expectation.end = from_start;
            expectation.other_copy = true;
            expectation.local_network_allowed = original_on_local_network_;
            expectation.total = Sink().Total();
            break;
          }
        }
        connection_ended_.wait_for(lock, kProbeWait);
      }
    }
    const auto result = source.Fetch(expectation, receiver);
    if (result.left_https || result.to_local_network) {
      LeaveMirrorOut(id, result.left_https ? kMirrorLeftHttpsNote : kMirrorToLocalNetworkNote);
      return false;
    }
    if (receiver.refused) return false;
    if (receiver.differs) {
      std::lock_guard lock(split_mutex_);
      connections_.DropMirror(place, kDiffersReason);
      KeepSourcesInState();
      TellSources();
      return false;
    }
    if (receiver.written == receiver.expected->size()) {
      connections_.Vouch(place);
      return true;
    }
    if (result.stopped || ++failures >= kProbeFailures) return false;
    std::unique_lock lock(split_mutex_);
    connection_ended_.wait_for(lock, failures * kProbeWait, stopped);
  }
}

bool Run::RefetchAfterFileHash() {
  MetalinkHash expected;
  std::string actual;
  std::filesystem::path part;
  {
    std::lock_guard lock(split_mutex_);
    if (!file_hash_ || file_hash_checked_ || StopRequested()) return false;
    if (UncheckedMirrorSpans().empty()) return false;
    file_hash_checked_ = true;
    expected = *file_hash_;
    const auto digests = Sink().WholeDigests();
    if (const auto found = digests.find(expected.algorithm); found != digests.end()) actual = found->second;
    part = Sink().PartPath();
  }
  if (actual.empty()) {
    // The digests were dropped on the way (a piece failed): the file is
    // read, while nothing writes into it.
    const auto read = verify::DigestsOfFile(part, {expected.algorithm});
    if (!read || read->empty()) return false;
    actual = read->front();
  }
  if (actual == expected.hex) return false;
  std::lock_guard lock(split_mutex_);
  DropMirrorData("The mirror was left out: the file it sent part of does not match the file's hash.");
  original_only_ = true;
  one_connection_only_ = true;
  RunEvent note{RunEvent::Kind::Note};
  note.text = "The file did not match its hash: what mirrors sent is fetched again from the original address.";
  Emit(std::move(note));
  return true;
}

std::vector<std::pair<ByteSpan, std::string>> Run::UncheckedMirrorSpans() const {
  const ByteRanges checked = checker_.Passed();
  std::vector<ByteSpan> passed;
  for (const auto& range : checked.Ranges()) passed.push_back({range.first, range.end});
  std::vector<std::pair<ByteSpan, std::string>> unchecked;
  for (const auto& span : span_sources_.SpansNotFrom(setup_.request.address, SamePlace)) {
    const auto sent = span_sources_.SentBy(span);
    if (sent.empty()) continue;
    for (const auto& part : SpansMissing(span, passed)) unchecked.emplace_back(part, sent.begin()->first);
  }
  return unchecked;
}

void Run::DropMirrorData(const std::string& reason) {
  std::vector<std::string> writers;
  for (const auto& [unchecked, source] : UncheckedMirrorSpans()) {
    if (std::find(writers.begin(), writers.end(), source) == writers.end()) writers.push_back(source);
    span_sources_.Forget(unchecked);
    if (Sink().DropPiece(unchecked.begin, unchecked.end).rewound) {
      // As for a bad piece: the first connection's answer ends, and the
      // span is fetched again as a claim.
      lead_rewound_ = true;
      lead_reached_end_ = true;
    }
  }
  if (!reason.empty()) {
    for (const auto& writer : writers) connections_.DropMirror(writer, reason);
  }
  connections_.GiveBackAll();
  KeepSourcesInState();
  TellSources();
}

}  // namespace korvela::transfer::detail
