#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "transfer/mirror_choice.h"
#include "transfer/range_split.h"
#include "transfer/transfer_state.h"

namespace korvela::transfer {

// The id of the connection that continues a download's data from byte 0.
inline constexpr int kLeadConnection = 0;

// The connections of one download besides its first: the place each one
// fetches from (the original address or a mirror), the range each one has
// claimed and how far it got, their speeds and which of them are told to
// give their range back, and their threads, each stopped through its own
// std::stop_token.
//
// Every member takes the set's own lock, so the threads that read it (the
// connections between requests, the metalink's thread adding mirrors, the
// checker dropping one) see it whole. Decisions that also need the part
// (which claim comes next, whether a claim may write) are the owner's, under
// its lock; the owner's lock comes first, the set's second, and the set
// never calls out while it holds its own.
class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionSet(std::string original, const SplitRules& rules);
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  ~ConnectionSet() { StopAll({}); }

  const std::string& Original() const { return original_; }

  // Mirrors.
  // The first choice of mirrors: once a run, from the first answer's links
  // and what the state file kept (`left_out` stays out). False when it was
  // made before.
  bool ChooseMirrors(const std::vector<MirrorCandidate>& candidates,
                     const std::vector<TransferState::LeftOutMirror>& left_out, bool local_network = false);
  bool HasMirrors() const;
  void AddMirrors(const std::vector<MirrorCandidate>& candidates);
  // Leaves a mirror out, and tells its connections to give their ranges
  // back. False when it was not in use.
  bool DropMirror(const std::string& address, const std::string& reason);
  // A mirror whose bytes matched the original's where both were compared:
  // without any hash to check its data against, it writes only once it is
  // vouched for (as MirrorChoice::Key compares addresses).
  void Vouch(const std::string& address);
  bool Vouched(const std::string& address) const;
  // What the state file keeps for a resume: the mirrors in use, those left
  // out (nothing when no choice was made yet).
  struct KeptSources {
    std::vector<TransferState::KeptMirror> mirrors;
    std::vector<TransferState::LeftOutMirror> left_out;
  };
  std::optional<KeptSources> MirrorsToKeep() const;
  // How many mirrors have a connection open, for the row.
  int MirrorsInUse() const;

  // Places.
  // Where one more connection goes: the original address while its host
  // takes more (and `original_allowed`), then the mirrors in order; nothing
  // when every host is at its cap.
  std::optional<std::string> NextPlace(bool original_allowed) const;
  // The connections to the original's host, the first one among them.
  int ToOriginal() const;
  bool IsMirror(int id) const;
  // The address connection `id` fetches from; the original for the first.
  std::string PlaceOf(int id) const;
  // Whether `id` fetches from a mirror that has since been left out.
  bool PlaceDropped(int id) const;

  // Threads.
  // Opens one more connection to `place` on a thread of its own, which runs
  // `work` with the connection's id and stop token, then forgets the
  // connection and runs `ended` (without the set's lock, so that it may
  // tell waiters that Running() went down). Its id, or nothing when the set
  // is stopping or no thread can be started.
  using Work = std::function<void(int id, const std::string& place, std::stop_token stop)>;
  std::optional<int> Open(const std::string& place, Clock::time_point now, Work work, std::function<void()> ended);
  // The connections at work besides the first.
  int Running() const;
  // Whether one was opened since the last ResetAttempt.
  bool OpenedAny() const;
  // Whether enough time has passed since the last one was opened, or the
  // next one opens in the same burst.
  bool MayOpenAt(Clock::time_point now, bool burst = false) const;
  // Whether one was opened at `now` (the turn of a burst).
  bool OpenedAt(Clock::time_point now) const;
  // Whether an extra connection to the original address has had data: the
  // server takes more than one.
  bool ExtraToOriginalHadData() const;
  // A server refused more than it took: no host gets more than this.
  void LimitPerHost(int connections);
  // Asks every thread to stop, runs `wake` (which wakes what they may wait
  // on) and waits for them; their claims and give-backs go. Call without any
  // lock the threads take. False when no thread was there to stop.
  bool StopAll(const std::function<void()>& wake);

  // Claims; see ChooseNextClaim.
  std::vector<ConnectionClaim> Claims() const;
  void AddClaim(const ConnectionClaim& claim);
  // The claim of `id` ends before `end` now: another connection took the rest.
  void ShortenClaim(int id, std::uint64_t end);
  // Connection `id`'s request has ended; a connection that gave its range
  // back has its speed judged afresh.
  void EndClaim(int id, bool gave_back);
  // Where the claim of `id` is, how much of it is left and whether it is to
  // be given back; nothing without one.
  struct Slot {
    std::uint64_t position = 0;
    std::uint64_t room = 0;
    bool giving_back = false;
  };
  std::optional<Slot> SlotOf(int id) const;
  void Advance(int id, std::uint64_t bytes);

  // Speeds and give-backs.
  void Received(int id, std::uint64_t bytes);
  std::uint64_t ReceivedBy(int id) const;
  // A new attempt of the first connection: its counts start again.
  void ResetAttempt();
  // Samples the speeds at most every sample interval; the slow ones, but the
  // first connection, are told to give their range back.
  void SampleSpeeds(Clock::time_point now, bool lead_active);
  std::optional<double> RecentSpeed(int id) const;
  // Whether the first connection alone is slower than the rules call
  // enough, judged over one window at a time.
  bool FirstNeedsHelp(Clock::time_point now);
  void GiveBack(int id);
  // Every connection but the first gives its range back.
  void GiveBackAll();
  bool GivingBack(int id) const;

  // The least time between two samples and between opening two connections.
  static constexpr std::chrono::milliseconds kSampleInterval{250};

 private:
  bool IsMirrorLocked(int id) const;

  const std::string original_;
  const SplitRules rules_;
  int per_host_;
  mutable std::mutex mutex_;
  std::optional<MirrorChoice> mirrors_;
  std::map<int, std::string> places_;
  std::set<std::string> vouched_;
  std::vector<ConnectionClaim> claims_;
  std::map<int, std::uint64_t> received_;
  std::set<int> give_back_;
  SlowConnectionWatch slow_;
  Clock::time_point last_sample_{};
  Clock::time_point last_open_{};
  std::optional<Clock::time_point> lead_judged_at_;
  std::uint64_t lead_judged_bytes_ = 0;
  int next_id_ = 1;
  int running_ = 0;
  bool opened_any_ = false;
  bool stopping_ = false;
  std::list<std::jthread> threads_;
};

}  // namespace korvela::transfer
