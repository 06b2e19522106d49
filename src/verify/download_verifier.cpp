#include "verify/download_verifier.h"

#include <optional>
#include <stop_token>

#include "core/web_address.h"
#include "verify/checksum_sources.h"
#include "verify/digest.h"
#include "verify/sha256.h"
#include "verify/signature_check.h"
#include "verify/signature_verdict.h"

namespace korvela::verify {

using core::AddressFileName;
using core::HostAndPort;
using downloads::ChecksumCheck;
using downloads::ChecksumVerdict;
using downloads::DownloadItem;
using downloads::DownloadState;

namespace {

// A lookup that could not run, or failed on the way: it found nothing.
LookupResult FailedLookup(const std::string& why) {
  LookupResult result;
  result.attempts.push_back({{}, verify::FetchedText::Status::Stopped, "the lookup failed: " + why});
  return result;
}

}  // namespace

// What the second reading of a finished file found.
struct DownloadVerifier::Extra {
  std::optional<std::string> digest;  // in the lookup's algorithm, when it is not SHA-256
  std::string error;
  std::optional<SignatureResult> image_signature;
};

struct DownloadVerifier::Job {
  std::shared_ptr<DownloadItem> item;
  std::unique_ptr<GrowingFileHasher> hasher = std::make_unique<GrowingFileHasher>();
  // The item's data generation the hasher follows; a download that starts
  // over from its first byte needs a new hasher.
  std::uint64_t generation = 0;
  bool finish_requested = false;
  std::optional<FileHashResult> hash;
  // Ends the job's lookup and its second reading of the file, when the job
  // is dropped or the verifier goes.
  std::stop_source stop;
  bool lookup_started = false;
  std::optional<LookupResult> lookup;
  // The hosts that tell the vendor: the page's and the one it linked.
  std::vector<std::string> vendor_hosts;
  // The catalogue entry the user had chosen when the download started.
  std::string vendor_entry;
  bool extra_started = false;
  std::optional<Extra> extra;
  // The image's signature checked as the data arrives, once the lookup has
  // found it while the download still runs; for the data generation it
  // began with.
  std::unique_ptr<GrowingSignatureCheck> signature_check;
  std::uint64_t signature_generation = 0;
  std::optional<GrowingSignatureResult> streamed_signature;
};

DownloadVerifier::DownloadVerifier(downloads::DownloadList& list, core::GuiPoster post, ChecksumFetchOptions fetch,
                                   std::chrono::seconds lookup_budget, CataloguePage catalogue_page)
    : list_(list),
      post_(std::move(post)),
      fetch_(std::move(fetch)),
      lookup_budget_(lookup_budget),
      catalogue_page_(std::move(catalogue_page)) {
  // The keys are read by the first check that needs them, on a worker.
  if (!fetch_.key_folders.empty()) keys_ = std::make_shared<const KeyFolders>(fetch_.key_folders);
  received_connection_ = list_.signal_received().connect(sigc::mem_fun(*this, &DownloadVerifier::on_received));
  changed_connection_ = list_.signal_changed().connect(sigc::mem_fun(*this, &DownloadVerifier::on_changed));
  for (const auto& item : list_.Items()) on_changed(item);
}

DownloadVerifier::~DownloadVerifier() {
  received_connection_.disconnect();
  changed_connection_.disconnect();
  guard_.Revoke();
  // A task still running belongs to a job here, or to one dropped and so
  // stopped already. The hashers stop their workers as they go; the pool
  // (declared last, so it goes first) waits for the tasks that are running.
  for (auto& [id, job] : jobs_) job->stop.request_stop();
  jobs_.clear();
}

DownloadVerifier::Job& DownloadVerifier::JobFor(const std::shared_ptr<DownloadItem>& item) {
  auto& job = jobs_[item->Id()];
  if (!job) {
    job = std::make_unique<Job>();
    job->item = item;
    job->generation = item->DataGeneration();
    // A download keeps the entry it started under, also across a restart
    // of the program; only a new one takes the entry chosen now.
    if (item->VendorEntry()) {
      job->vendor_entry = *item->VendorEntry();
    } else if (catalogue_page_) {
      job->vendor_entry = catalogue_page_();
    }
  }
  return *job;
}

void DownloadVerifier::on_received(const std::shared_ptr<DownloadItem>& item) {
  if (item->State() != DownloadState::Running) return;
  auto& job = JobFor(item);
  Follow(job);
}

void DownloadVerifier::on_changed(const std::shared_ptr<DownloadItem>& item) {
  switch (item->State()) {
    case DownloadState::Running: {
      auto& job = JobFor(item);
      Follow(job);
      FollowSignature(job);
      StartLookup(job);
      break;
    }
    case DownloadState::Completed: {
      // A download seen only once it is complete is checked all the same.
      if (item->Checksum().verdict != ChecksumVerdict::Pending) return;
      auto& job = JobFor(item);
      FinishHashing(job);
      FollowSignature(job);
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
  if (job.finish_requested || Streamed(job)) return;
  const auto& item = *job.item;
  if (item.DataGeneration() != job.generation) {
    job.hasher = std::make_unique<GrowingFileHasher>();
    job.generation = item.DataGeneration();
  }
  if (!job.hasher->IsOpen()) {
    if (item.WritingPath().empty() || item.ContiguousBytes() == 0 || !job.hasher->Open(item.WritingPath())) return;
  }
  job.hasher->DataAvailable(item.ContiguousBytes());
}

// Starts checking the image's signature over the file as it is written,
// when the lookup found one before the download ended.
void DownloadVerifier::StartSignatureCheck(Job& job) {
  const auto& item = *job.item;
  if (!keys_ || job.signature_check || job.streamed_signature || job.finish_requested ||
      item.State() != DownloadState::Running || item.WritingPath().empty() || !job.lookup ||
      job.lookup->image_signature.empty()) {
    return;
  }
  const auto id = item.Id();
  const auto generation = item.DataGeneration();
  auto hand_over = [this, alive = guard_.Watch(), id, generation, post = post_](GrowingSignatureResult result) {
    post([this, alive, id, generation, result = std::move(result)]() mutable {
      if (alive.Alive()) OnStreamedSignature(id, generation, std::move(result));
    });
  };
  auto check = std::make_unique<GrowingSignatureCheck>(keys_, job.lookup->image_signature, item.WritingPath(),
                                                       std::move(hand_over));
  // Without a thread the file is read once more after the download.
  if (!check->Started()) return;
  job.signature_check = std::move(check);
  job.signature_generation = generation;
  FollowSignature(job);
}

// Tells the signature check how far the file has come, and that it is whole
// once the download is complete. Data that starts over from byte 0 leaves
// the check behind: the whole file is read after the download instead.
void DownloadVerifier::FollowSignature(Job& job) {
  if (!job.signature_check) return;
  const auto& item = *job.item;
  if (item.DataGeneration() != job.signature_generation) {
    job.signature_check.reset();
    return;
  }
  if (item.State() == DownloadState::Completed) {
    job.signature_check->Finish(item.ContiguousBytes());
  } else {
    job.signature_check->DataAvailable(item.ContiguousBytes());
  }
}

void DownloadVerifier::OnStreamedSignature(std::uint64_t id, std::uint64_t generation, GrowingSignatureResult result) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  auto& job = *found->second;
  if (!job.signature_check || generation != job.signature_generation) return;
  // The worker has handed over its result and is ending.
  job.signature_check.reset();
  job.streamed_signature = std::move(result);
  Conclude(job);
}

// The signature checked as the data passed, when it was checked over
// exactly the finished file's bytes.
std::optional<SignatureResult> DownloadVerifier::StreamedSignatureOf(const Job& job) const {
  if (!job.streamed_signature || !job.streamed_signature->complete || !job.hash || !job.hash->ok ||
      job.streamed_signature->sha256 != LowerHex(job.hash->sha256)) {
    return std::nullopt;
  }
  return job.streamed_signature->signature;
}

bool DownloadVerifier::Streamed(const Job& job) const { return streamed_ && streamed_->Computes(job.item->Id()); }

void DownloadVerifier::FinishHashing(Job& job) {
  if (job.finish_requested) return;
  job.finish_requested = true;
  const auto id = job.item->Id();
  const core::ReceiverWatch alive = guard_.Watch();
  if (Streamed(job)) {
    if (auto sha256 = streamed_->Digest(id, HashAlgorithm::Sha256)) {
      // Hashed as the data passed: nothing to read. Handed over as a
      // hasher's result is, after this change has been told.
      job.hasher.reset();
      FileHashResult result;
      result.ok = true;
      result.sha256 = std::move(*sha256);
      result.size = job.item->ReceivedBytes();
      result.hashed_while_growing = result.size;
      post_([this, alive, id, result = std::move(result)]() mutable {
        if (alive.Alive()) OnHashed(id, std::move(result));
      });
      return;
    }
    // The transfer could not finish its digests (the part could not be
    // read back): the finished file is read once instead.
  }
  job.hasher->Finish(job.item->TargetPath(), [this, alive, id, post = post_](FileHashResult result) {
    post([this, alive, id, result = std::move(result)]() mutable {
      if (alive.Alive()) OnHashed(id, std::move(result));
    });
  });
}

// Starts the lookup once the names the file goes by and the page it came
// from are known; a running download does not have to finish first.
void DownloadVerifier::StartLookup(Job& job) {
  const auto& item = *job.item;
  if (job.lookup_started || !item.Page() || item.TargetPath().empty()) return;
  job.lookup_started = true;

  LookupRequest request;
  request.download_address = item.ResponseUri().empty() ? item.SourceUri() : item.ResponseUri();
  // The name the server gave the file is the one a list entry must name;
  // the addresses' names stand in only where it gave none.
  if (!item.SuggestedName().empty()) {
    request.names.push_back(item.SuggestedName());
  } else {
    for (const auto& name : {AddressFileName(request.download_address), AddressFileName(item.SourceUri())}) {
      if (!name.empty()) request.names.push_back(name);
    }
  }
  request.page_address = item.Page()->address;
  request.page_text = item.Page()->text;
  request.page_links = item.Page()->links;
  request.primary_address = item.SourceUri();
  request.vendor = ScopeOf(job.vendor_entry);
  for (const auto& address : {item.Page()->address, item.SourceUri()}) {
    if (auto host = HostAndPort(address); !host.empty()) job.vendor_hosts.push_back(std::move(host));
  }

  const std::stop_token stop = job.stop.get_token();
  const core::ReceiverWatch alive = guard_.Watch();
  const auto id = item.Id();
  auto hand_over = [this, alive, id, post = post_](LookupResult result) {
    post([this, alive, id, result = std::move(result)]() mutable {
      if (alive.Alive()) OnLookedUp(id, std::move(result));
    });
  };
  const bool submitted = pool_.Submit(
      [request = std::move(request), fetch = fetch_, budget = lookup_budget_, stop, keys = keys_, hand_over]() mutable {
        if (stop.stop_requested()) return;
        LookupResult result;
        try {
          // `keys` is held, so the ring stays valid while the lookup runs.
          if (keys) request.keys = &keys->Ring();
          HttpsFetcher fetcher(fetch, stop);
          result = LookUpPublishedChecksum(request, fetcher, stop, budget);
        } catch (const std::exception& error) {
          // Found nothing: the verdict says "not found" rather than wait.
          result = FailedLookup(error.what());
        }
        if (!stop.stop_requested()) hand_over(std::move(result));
      });
  if (!submitted) NoWorker(id);
}

core::VendorScope DownloadVerifier::ScopeOf(const std::string& entry) const {
  if (entry.empty()) return {};
  for (const auto& scope : scopes_) {
    if (scope.entry == entry) return scope;
  }
  return core::ScopeOfEntryAlone(entry);
}

// No worker could be started for the check: the row says why instead of
// "Checking" for ever.
void DownloadVerifier::NoWorker(std::uint64_t id) {
  post_([this, alive = guard_.Watch(), id] {
    if (!alive.Alive()) return;
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    auto item = found->second->item;
    Drop(id);
    ChecksumCheck check;
    check.verdict = ChecksumVerdict::Unavailable;
    check.detail = "The file could not be checked: the system gives the program no more threads.";
    item->SetChecksum(std::move(check));
  });
}

void DownloadVerifier::OnHashed(std::uint64_t id, FileHashResult result) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  auto& job = *found->second;
  // The worker has handed over its result and is ending.
  job.hasher.reset();
  if (result.ok) {
    job.item->SetSha256(result.sha256);
  } else {
    ChecksumCheck check;
    check.verdict = ChecksumVerdict::Unavailable;
    check.detail = result.error;
    job.item->SetChecksum(std::move(check));
  }
  job.hash = std::move(result);
  Conclude(job);
}

void DownloadVerifier::OnLookedUp(std::uint64_t id, LookupResult result) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  // A checksum in another algorithm is computed by the transfer too while
  // its data still passes; it reads back once what has passed already.
  if (result.found && result.algorithm != HashAlgorithm::Sha256 && Streamed(*found->second) &&
      !found->second->finish_requested) {
    streamed_->Want(id, result.algorithm);
  }
  found->second->lookup = std::move(result);
  StartSignatureCheck(*found->second);
  Conclude(*found->second);
}

// Reads the finished file once more, on a worker, for what hashing it while
// it arrived did not give: a digest in another algorithm and the check of a
// signature over the file itself.
void DownloadVerifier::StartExtra(Job& job) {
  job.extra_started = true;
  const auto& lookup = *job.lookup;
  std::optional<HashAlgorithm> algorithm;
  if (lookup.found && lookup.algorithm != HashAlgorithm::Sha256) algorithm = lookup.algorithm;
  // A signature already checked as the data passed needs no second read.
  std::string signature = keys_ && !StreamedSignatureOf(job) ? lookup.image_signature : std::string();
  const std::stop_token stop = job.stop.get_token();
  const core::ReceiverWatch alive = guard_.Watch();
  const auto id = job.item->Id();
  auto hand_over = [this, alive, id, post = post_](Extra extra) {
    post([this, alive, id, extra = std::move(extra)]() mutable {
      if (alive.Alive()) OnExtra(id, std::move(extra));
    });
  };
  const bool submitted = pool_.Submit(
      [path = job.item->TargetPath(), algorithm, signature = std::move(signature), keys = keys_, stop, hand_over] {
        if (stop.stop_requested()) return;
        Extra extra;
        try {
          if (algorithm) {
            if (auto digests = DigestsOfFile(path, {*algorithm}, &extra.error, stop)) extra.digest = digests->front();
          }
          if (!signature.empty() && keys)
            extra.image_signature = CheckDetachedFile(keys->Ring(), path, signature, stop);
        } catch (const std::exception& error) {
          extra = Extra{};
          extra.error = error.what();
        }
        if (stop.stop_requested()) return;
        hand_over(std::move(extra));
      });
  if (!submitted) NoWorker(id);
}

void DownloadVerifier::OnExtra(std::uint64_t id, Extra extra) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  found->second->extra = std::move(extra);
  Conclude(*found->second);
}

void DownloadVerifier::Conclude(Job& job) {
  if (job.hash && !job.hash->ok) {
    // Without the file's own digest there is nothing to compare.
    Drop(job.item->Id());
    return;
  }
  if (!job.hash || !job.lookup) return;
  const auto& lookup = *job.lookup;
  const bool other_algorithm = lookup.found && lookup.algorithm != HashAlgorithm::Sha256;
  const bool image_signature = keys_ && !lookup.image_signature.empty();
  // The check that follows the file ends soon after its last byte.
  if (image_signature && job.signature_check) return;
  const auto streamed_signature = image_signature ? StreamedSignatureOf(job) : std::nullopt;
  const bool read_for_signature = image_signature && !streamed_signature;
  if (other_algorithm && !read_for_signature && !job.extra && Streamed(job)) {
    if (auto digest = streamed_->Digest(job.item->Id(), lookup.algorithm)) {
      job.extra.emplace();
      job.extra->digest = std::move(*digest);
    }
  }
  if (streamed_signature && !other_algorithm && !job.extra) job.extra.emplace();
  if (job.extra && streamed_signature && !job.extra->image_signature) job.extra->image_signature = streamed_signature;
  if ((other_algorithm || read_for_signature) && !job.extra) {
    if (!job.extra_started) StartExtra(job);
    return;
  }

  ChecksumCheck check;
  check.algorithm = AlgorithmName(lookup.algorithm);
  check.weak = IsWeak(lookup.algorithm);
  check.published_on = HostAndPort(lookup.served_from);
  check.from_vendor = lookup.from_vendor;
  if (other_algorithm && !job.extra->digest) {
    check.verdict = ChecksumVerdict::Unavailable;
    check.detail = job.extra->error;
  } else {
    check.actual = other_algorithm ? *job.extra->digest : job.hash->sha256;
    switch (Judge(lookup, check.actual)) {
      case ChecksumOutcome::Verified:
        check.verdict = ChecksumVerdict::Verified;
        check.source = lookup.source;
        check.expected = check.actual;
        break;
      case ChecksumOutcome::Mismatch:
        check.verdict = ChecksumVerdict::Mismatch;
        check.source = lookup.source;
        check.expected = lookup.expected.front();
        break;
      case ChecksumOutcome::NotFound:
        check.verdict = ChecksumVerdict::NotFound;
        check.algorithm = AlgorithmName(HashAlgorithm::Sha256);
        check.weak = false;
        break;
    }
  }
  if (keys_) {
    if (lookup.list_signature) {
      check.signature = SignatureVerdictFor(*lookup.list_signature, false, keys_->Ring(), job.vendor_hosts);
    } else if (job.extra && job.extra->image_signature) {
      check.signature = SignatureVerdictFor({lookup.image_signature_address, false, *job.extra->image_signature}, true,
                                            keys_->Ring(), job.vendor_hosts);
    } else {
      check.signature.verdict = downloads::SignatureVerdict::None;
    }
  }
  auto item = job.item;
  jobs_.erase(item->Id());
  if (streamed_) streamed_->Forget(item->Id());
  item->SetChecksum(std::move(check));
}

void DownloadVerifier::Drop(std::uint64_t id) {
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return;
  found->second->stop.request_stop();
  jobs_.erase(found);
  if (streamed_) streamed_->Forget(id);
}

}  // namespace korvela::verify
