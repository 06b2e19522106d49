#include "transfer/connection_set.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace korvela::transfer {

ConnectionSet::ConnectionSet(std::string original, const SplitRules& rules)
    : original_(std::move(original)), rules_(rules), per_host_(rules.connections_per_host), slow_(rules) {}

bool ConnectionSet::ChooseMirrors(const std::vector<MirrorCandidate>& candidates,
                                  const std::vector<TransferState::LeftOutMirror>& left_out, bool local_network) {
  std::lock_guard lock(mutex_);
  if (mirrors_) return false;
  mirrors_.emplace(original_, candidates, rules_.connections_per_host, local_network);
  for (const auto& mirror : left_out) mirrors_->Exclude(mirror.address, mirror.reason);
  // The first connection, open already.
  mirrors_->ConnectionOpened(original_);
  for (const auto& [id, place] : places_) mirrors_->ConnectionOpened(place);
  return true;
}

bool ConnectionSet::HasMirrors() const {
  std::lock_guard lock(mutex_);
  return mirrors_.has_value();
}

void ConnectionSet::AddMirrors(const std::vector<MirrorCandidate>& candidates) {
  std::lock_guard lock(mutex_);
  if (mirrors_) mirrors_->Add(candidates);
}

bool ConnectionSet::DropMirror(const std::string& address, const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!mirrors_) return false;
  const bool dropped = mirrors_->Drop(address, reason);
  const std::string key = MirrorChoice::Key(address);
  for (const auto& [id, place] : places_) {
    if (MirrorChoice::Key(place) == key) give_back_.insert(id);
  }
  return dropped;
}

void ConnectionSet::Vouch(const std::string& address) {
  std::lock_guard lock(mutex_);
  vouched_.insert(MirrorChoice::Key(address));
}

bool ConnectionSet::Vouched(const std::string& address) const {
  std::lock_guard lock(mutex_);
  return vouched_.contains(MirrorChoice::Key(address));
}

std::optional<ConnectionSet::KeptSources> ConnectionSet::MirrorsToKeep() const {
  std::lock_guard lock(mutex_);
  if (!mirrors_) return std::nullopt;
  KeptSources kept;
  for (const auto& usable : mirrors_->Usable()) {
    if (!usable.original) kept.mirrors.push_back({usable.address, usable.priority});
  }
  for (const auto& dropped : mirrors_->Dropped()) kept.left_out.push_back({dropped.address, dropped.reason});
  return kept;
}

int ConnectionSet::MirrorsInUse() const {
  std::lock_guard lock(mutex_);
  return mirrors_ ? mirrors_->MirrorsInUse() : 0;
}

std::optional<std::string> ConnectionSet::NextPlace(bool original_allowed) const {
  std::lock_guard lock(mutex_);
  if (!mirrors_) {
    if (!original_allowed) return std::nullopt;
    return original_;
  }
  for (const auto& usable : mirrors_->Usable()) {
    if (usable.original && !original_allowed) continue;
    if (mirrors_->ConnectionsToHost(usable.host) < per_host_) return usable.address;
  }
  return std::nullopt;
}

int ConnectionSet::ToOriginal() const {
  std::lock_guard lock(mutex_);
  return 1 + static_cast<int>(std::count_if(places_.begin(), places_.end(),
                                            [&](const auto& entry) { return entry.second == original_; }));
}

bool ConnectionSet::IsMirrorLocked(int id) const {
  const auto found = places_.find(id);
  return found != places_.end() && found->second != original_;
}

bool ConnectionSet::IsMirror(int id) const {
  std::lock_guard lock(mutex_);
  return IsMirrorLocked(id);
}

std::string ConnectionSet::PlaceOf(int id) const {
  std::lock_guard lock(mutex_);
  const auto found = places_.find(id);
  return found == places_.end() ? original_ : found->second;
}

bool ConnectionSet::PlaceDropped(int id) const {
  std::lock_guard lock(mutex_);
  if (!mirrors_) return false;
  const auto found = places_.find(id);
  const std::string key = MirrorChoice::Key(found == places_.end() ? original_ : found->second);
  const auto& dropped = mirrors_->Dropped();
  return std::any_of(dropped.begin(), dropped.end(),
                     [&](const DroppedMirror& mirror) { return MirrorChoice::Key(mirror.address) == key; });
}

std::optional<int> ConnectionSet::Open(const std::string& place, Clock::time_point now, Work work,
                                       std::function<void()> ended) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  const int id = next_id_++;
  // Known before the thread runs, which may look them up at once.
  places_[id] = place;
  if (mirrors_) mirrors_->ConnectionOpened(place);
  ++running_;
  try {
    threads_.emplace_back([this, id, place, work = std::move(work), ended = std::move(ended)](std::stop_token stop) {
      work(id, place, stop);
      {
        std::lock_guard forget(mutex_);
        if (mirrors_) mirrors_->ConnectionClosed(place);
        places_.erase(id);
        slow_.Forget(id);
        --running_;
      }
      if (ended) ended();
    });
  } catch (const std::system_error&) {
    // No thread to give: the connections at work go on without it.
    if (mirrors_) mirrors_->ConnectionClosed(place);
    places_.erase(id);
    --running_;
    return std::nullopt;
  }
  opened_any_ = true;
  last_open_ = now;
  return id;
}

int ConnectionSet::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool ConnectionSet::OpenedAny() const {
  std::lock_guard lock(mutex_);
  return opened_any_;
}

bool ConnectionSet::ExtraToOriginalHadData() const {
  std::lock_guard lock(mutex_);
  return std::any_of(places_.begin(), places_.end(), [&](const auto& entry) {
    const auto got = received_.find(entry.first);
    return entry.second == original_ && got != received_.end() && got->second > 0;
  });
}

bool ConnectionSet::OpenedAt(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return last_open_ == now;
}

void ConnectionSet::LimitPerHost(int connections) {
  std::lock_guard lock(mutex_);
  per_host_ = std::min(per_host_, connections);
}

bool ConnectionSet::MayOpenAt(Clock::time_point now, bool burst) const {
  std::lock_guard lock(mutex_);
  return !stopping_ && (burst || now - last_open_ >= kSampleInterval);
}

bool ConnectionSet::StopAll(const std::function<void()>& wake) {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    if (threads_.empty()) return false;
    stopping_ = true;
    for (auto& thread : threads_) thread.request_stop();
    threads.swap(threads_);
  }
  if (wake) wake();
  // Joined without the lock: each thread takes it as it ends.
  threads.clear();
  std::lock_guard lock(mutex_);
  claims_.clear();
  give_back_.clear();
  running_ = 0;
  stopping_ = false;
  return true;
}

std::vector<ConnectionClaim> ConnectionSet::Claims() const {
  std::lock_guard lock(mutex_);
  return claims_;
}

void ConnectionSet::AddClaim(const ConnectionClaim& claim) {
  std::lock_guard lock(mutex_);
  claims_.push_back(claim);
}

void ConnectionSet::ShortenClaim(int id, std::uint64_t end) {
  std::lock_guard lock(mutex_);
  for (auto& claim : claims_) {
    if (claim.id == id) claim.claim.end = end;
  }
}

void ConnectionSet::EndClaim(int id, bool gave_back) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [id](const ConnectionClaim& claim) { return claim.id == id; });
  give_back_.erase(id);
  // A connection's speed is judged over its requests one after the other,
  // not afresh for each claim.
  if (gave_back) slow_.Forget(id);
}

std::optional<ConnectionSet::Slot> ConnectionSet::SlotOf(int id) const {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(claims_.begin(), claims_.end(), [id](const ConnectionClaim& claim) { return claim.id == id; });
  if (found == claims_.end()) return std::nullopt;
  return Slot{found->position, found->claim.end - std::min(found->claim.end, found->position), give_back_.contains(id)};
}

void ConnectionSet::Advance(int id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  for (auto& claim : claims_) {
    if (claim.id == id) claim.position += bytes;
  }
  received_[id] += bytes;
}

void ConnectionSet::Received(int id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  received_[id] += bytes;
}

std::uint64_t ConnectionSet::ReceivedBy(int id) const {
  std::lock_guard lock(mutex_);
  const auto found = received_.find(id);
  return found == received_.end() ? 0 : found->second;
}

void ConnectionSet::ResetAttempt() {
  std::lock_guard lock(mutex_);
  received_.clear();
  opened_any_ = false;
}

void ConnectionSet::SampleSpeeds(Clock::time_point now, bool lead_active) {
  std::lock_guard lock(mutex_);
  if (now - last_sample_ < kSampleInterval) return;
  last_sample_ = now;
  if (lead_active) slow_.Sample(kLeadConnection, received_[kLeadConnection], now);
  for (const auto& claim : claims_) slow_.Sample(claim.id, received_[claim.id], now);
  // The first connection keeps its range: it is the one that continues the
  // data from byte 0.
  for (const int id : slow_.SlowOnes(now)) {
    if (id != kLeadConnection) give_back_.insert(id);
  }
}

std::optional<double> ConnectionSet::RecentSpeed(int id) const {
  std::lock_guard lock(mutex_);
  return slow_.RecentSpeed(id);
}

bool ConnectionSet::FirstNeedsHelp(Clock::time_point now) {
  if (rules_.enough_speed == 0) return true;
  std::lock_guard lock(mutex_);
  const std::uint64_t bytes = received_[kLeadConnection];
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

void ConnectionSet::GiveBack(int id) {
  std::lock_guard lock(mutex_);
  give_back_.insert(id);
}

void ConnectionSet::GiveBackAll() {
  std::lock_guard lock(mutex_);
  for (const auto& claim : claims_) {
    if (claim.id != kLeadConnection) give_back_.insert(claim.id);
  }
}

bool ConnectionSet::GivingBack(int id) const {
  std::lock_guard lock(mutex_);
  return give_back_.contains(id);
}

}  // namespace korvela::transfer
