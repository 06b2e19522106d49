#include "app/download_verifier.h"

#include <optional>

#include "verify/checksum_sources.h"

namespace korvela::app {

using browser::DownloadItem;
using browser::DownloadState;

struct DownloadVerifier::Job {
  std::shared_ptr<DownloadItem> item;
  std::unique_ptr<verify::GrowingFileHasher> hasher = std::make_unique<verify::GrowingFileHasher>();
  // The item's data generation the hasher follows; a download that starts
  // over from its first byte needs a new hasher.
  std::uint64_t generation = 0;
  bool finish_requested = false;
  std::optional<verify::FileHashResult> hash;
  bool lookup_started = false;
  std::shared_ptr<std::atomic<bool>> lookup_stop;
  std::optional<verify::LookupResult> lookup;
};

DownloadVerifier::DownloadVerifier(browser::DownloadList& list, Post post, verify::ChecksumFetchOptions fetch,
                                   std::chrono::seconds lookup_budget)
    : list_(list), post_(std::move(post)), fetch_(std::move(fetch)), lookup_budget_(lookup_budget) {
  received_connection_ = list_.signal_received().connect(sigc::mem_fun(*this, &DownloadVerifier::on_received));
  changed_connection_ = list_.signal_changed().connect(sigc::mem_fun(*this, &DownloadVerifier::on_changed));
  for (const auto& item : list_.Items()) on_changed(item);
}

DownloadVerifier::~DownloadVerifier() {
  received_connection_.disconnect();
  changed_connection_.disconnect();
  alive_.reset();
  for (auto& weak : stops_) {
    if (auto stop = weak.lock()) stop->store(true);
  }
  // The hashers stop their workers as they go; the pool, going after this,
  // waits for the lookups that are running.
  jobs_.clear();
}

DownloadVerifier::Job& DownloadVerifier::JobFor(const std::shared_ptr<DownloadItem>& item) {
  auto& job = jobs_[item->Id()];
  if (!job) {
    job = std::make_unique<Job>();
    job->item = item;
    job->generation = item->DataGeneration();
  }
  return *job;
}

void DownloadVerifier::on_received(const std::shared_ptr<DownloadItem>& item) {
  if (item->State() != DownloadState::Running) return;
  auto& job = JobFor(item);
  Follow(job);
}

void DownloadVerifier::on_changed(const std::shared_ptr<DownloadItem>& item) {
  std::erase_if(stops_, [](const auto& weak) { return weak.expired(); });
  switch (item->State()) {
    case DownloadState::Running: {
      auto& job = JobFor(item);
      Follow(job);
      StartLookup(job);
      break;
    }
    case DownloadState::Completed: {
      // A download seen only once it is complete is checked all the same.
      if (item->Checksum().verdict != verify::ChecksumVerdict::Pending) return;
      auto& job = JobFor(item);
      FinishHashing(job);
      StartLookup(job);
      break;
    }
    case DownloadState::Paused:
    case DownloadState::Waiting:
      // The data so far stays; hashing goes on when it grows again.
      break;
    case DownloadState::Failed:
    case DownloadState::Cancelled:
      Drop(item->Id());
      break;
  }
}

// Opens the file the engine writes once data has reached it, and tells the
// hasher how far the engine has come.
void DownloadVerifier::Follow(Job& job) {
  if (job.finish_requested) return;
  const auto& item = *job.item;
  if (item.DataGeneration() != job.generation) {
    job.hasher = std::make_unique<verify::GrowingFileHasher>();
    job.generation = item.DataGeneration();
  }
  if (!job.hasher->IsOpen()) {
    if (item.WritingPath().empty() || item.ReceivedBytes() == 0 || !job.hasher->Open(item.WritingPath())) return;
  }
  job.hasher->DataAvailable(item.ReceivedBytes());
}

void DownloadVerifier::FinishHashing(Job& job) {
  if (job.finish_requested) return;
  job.finish_requested = true;
  const auto id = job.item->Id();
  std::weak_ptr<bool> alive = alive_;
  job.hasher->Finish(job.item->TargetPath(), [this, alive, id, post = post_](verify::FileHashResult result) {
    post([this, alive, id, result = std::move(result)]() mutable {
      if (alive.lock()) OnHashed(id, std::move(result));
    });
  });
}

// Starts the lookup once the names the file goes by and the page it came
// from are known; a running download does not have to finish first.
void DownloadVerifier::StartLookup(Job& job) {
  const auto& item = *job.item;
  if (job.lookup_started || !item.Page() || item.TargetPath().empty()) return;
  job.lookup_started = true;

  verify::LookupRequest request;
  request.download_address = item.ResponseUri().empty() ? item.SourceUri() : item.ResponseUri();
  for (const auto& name : {item.SuggestedName(), verify::FileNameInAddress(request.download_address),
                           verify::FileNameInAddress(item.SourceUri())}) {
    if (!name.empty()) request.names.push_back(name);
  }
  request.page_address = item.Page()->address;
  request.page_text = item.Page()->text;
  request.page_links = item.Page()->links;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  job.lookup_stop = stop;
  stops_.push_back(stop);
  std::weak_ptr<bool> alive = alive_;
  const auto id = item.Id();
  pool_.Submit([this, alive, id, request = std::move(request), fetch = fetch_, budget = lookup_budget_, post = post_,
                stop] {
    if (stop->load()) return;
    verify::HttpsFetcher fetcher(fetch, stop.get());
    auto result = verify::LookUpPublishedChecksum(request, fetcher, stop.get(), budget);
    if (!stop->load()) {
      post([this, alive, id, result = std::move(result)]() mutable {
        if (alive.lock()) OnLookedUp(id, std::move(result));
      });
    }
  });
}

void DownloadVerifier::OnHashed(std::uint64_t id, verify::FileHashResult result) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  auto& job = *found->second;
  // The worker has handed over its result and is ending.
  job.hasher.reset();
  if (result.ok) {
    job.item->SetSha256(result.sha256);
  } else {
    verify::ChecksumCheck check;
    check.verdict = verify::ChecksumVerdict::Unavailable;
    check.detail = result.error;
    job.item->SetChecksum(std::move(check));
  }
  job.hash = std::move(result);
  list_.NotifyStateChanged(job.item);
  Conclude(job);
}

void DownloadVerifier::OnLookedUp(std::uint64_t id, verify::LookupResult result) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  found->second->lookup = std::move(result);
  Conclude(*found->second);
}

void DownloadVerifier::Conclude(Job& job) {
  if (job.hash && !job.hash->ok) {
    // Without the file's own digest there is nothing to compare.
    Drop(job.item->Id());
    return;
  }
  if (!job.hash || !job.lookup) return;
  verify::ChecksumCheck check;
  switch (verify::Judge(*job.lookup, job.hash->sha256)) {
    case verify::ChecksumOutcome::Verified:
      check.verdict = verify::ChecksumVerdict::Verified;
      check.source = job.lookup->source;
      check.expected = job.hash->sha256;
      break;
    case verify::ChecksumOutcome::Mismatch:
      check.verdict = verify::ChecksumVerdict::Mismatch;
      check.source = job.lookup->source;
      check.expected = job.lookup->expected.front();
      break;
    case verify::ChecksumOutcome::NotFound:
      check.verdict = verify::ChecksumVerdict::NotFound;
      break;
  }
  auto item = job.item;
  jobs_.erase(item->Id());
  item->SetChecksum(std::move(check));
  list_.NotifyStateChanged(item);
}

void DownloadVerifier::Drop(std::uint64_t id) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  if (found->second->lookup_stop) found->second->lookup_stop->store(true);
  jobs_.erase(found);
}

}  // namespace korvela::app
