#include "transfer/transfer_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "downloads/download_naming.h"
#include "downloads/inflight_folder.h"
#include "core/web_address.h"
#include "transfer/curl_pump.h"
#include "transfer/part_file.h"
#include "transfer/transfer_texts.h"
#include "transfer/unfinished_parts.h"

namespace korvela::transfer {
namespace {

namespace fs = std::filesystem;
using downloads::DownloadItem;
using downloads::DownloadState;

// Whether two addresses are on one origin (scheme, host and port).
bool SameOrigin(const std::string& one, const std::string& other) {
  const auto first = core::OriginOf(one);
  const auto second = core::OriginOf(other);
  return first && second && *first == *second;
}

}  // namespace

TransferManager::TransferManager(downloads::DownloadList& list, core::GuiPoster post, TransferOptions options)
    : list_(list), post_(std::move(post)), options_(std::move(options)) {
  changed_connection_ = list_.signal_changed().connect(sigc::mem_fun(*this, &TransferManager::on_list_changed));
}

TransferManager::~TransferManager() {
  changed_connection_.disconnect();
  guard_.Revoke();
  StopWatching();
  for (auto& [id, job] : jobs_) {
    job->control->Send(Command::Shutdown);
    // The items may outlive the manager; their buttons no longer lead here.
    if (!job->finished) {
      job->item->SetPauseHandler(nullptr);
      job->item->SetResumeHandler(nullptr);
      job->item->SetCancelHandler(nullptr);
    }
  }
  for (auto& [id, job] : jobs_) {
    if (job->thread.joinable()) job->thread.join();
  }
}

void TransferManager::ReapFinished() {
  for (auto& [id, job] : jobs_) {
    // A worker clears `running` as the last thing it does, so the join
    // returns at once.
    if (job->finished && job->thread.joinable() && !IsRunning(*job)) job->thread.join();
  }
}

TransferManager::Job& TransferManager::AddJob(std::shared_ptr<DownloadItem> item) {
  auto job = std::make_unique<Job>();
  job->item = std::move(item);
  auto& stored = *job;
  jobs_[stored.item->Id()] = std::move(job);
  return stored;
}

void TransferManager::SetHandlers(Job& job) {
  const auto id = job.item->Id();
  const core::ReceiverWatch alive = guard_.Watch();
  job.item->SetPauseHandler([this, alive, id] {
    if (alive.Alive()) Pause(id);
  });
  job.item->SetResumeHandler([this, alive, id] {
    if (alive.Alive()) Resume(id);
  });
  job.item->SetCancelHandler([this, alive, id] {
    if (alive.Alive()) Cancel(id);
  });
}

std::shared_ptr<DownloadItem> TransferManager::Start(TransferRequest request, Fallback fallback,
                                                     std::shared_ptr<DownloadItem> existing) {
  ReapFinished();
  auto item = existing ? std::move(existing) : list_.Add(request.address);
  // The windows and the verifier hear of the new download once it is set up.
  DownloadItem::Batch batch(*item);
  item->SetSuggestedName(request.suggested_name);
  item->SetResponseUri(request.address);
  item->SetVendorEntry(request.vendor_entry);
  std::string error;
  std::shared_ptr<const downloads::InFlightFolder> folder = downloads::InFlightFolder::Open(list_.Folder(), error);
  if (!folder) {
    item->Fail(error);
    return item;
  }
  auto& job = AddJob(item);
  job.request = std::move(request);
  job.fallback = std::move(fallback);
  job.may_fall_back = static_cast<bool>(job.fallback);
  job.in_flight = folder;
  job.folder_id = folder->Identity();
  job.download_folder = folder->DownloadFolder();
  job.reserved = list_.ReserveTarget(job.request.suggested_name);
  item->SetTarget(job.reserved);

  PartRecord part;
  part.folder = folder;
  part.base_name = downloads::SafeDownloadName(job.request.suggested_name);
  part.state.address = core::AddressWithoutUserInfo(job.request.address);
  part.state.referer = core::AddressWithoutUserInfo(job.request.page_address);
  part.state.start_address = core::AddressWithoutUserInfo(job.request.start_address);
  part.state.suggested_name = job.request.suggested_name;
  part.state.vendor_entry = core::AddressWithoutUserInfo(job.request.vendor_entry);
  // An unfinished part of the same file, left by an earlier download, is
  // tried first; the server's answer to the ranged request decides. Only a
  // part from the same origin is: the ranged request tells the server what
  // the user is half-way through.
  for (auto& unfinished : ListUnfinished(*folder)) {
    const auto& state = unfinished.state;
    if (state.suggested_name != job.request.suggested_name || !state.HasValidator() || !state.total ||
        unfinished.length == 0 || unfinished.in_use || HeldByRunning(job.folder_id, unfinished.part_name, &job) ||
        !(SameOrigin(state.address, job.request.address) || SameOrigin(state.final_address, job.request.address))) {
      continue;
    }
    part.part_name = unfinished.part_name;
    part.identity = unfinished.identity;
    part.state.etag = unfinished.state.etag;
    part.state.last_modified = unfinished.state.last_modified;
    part.state.total = unfinished.state.total;
    part.state.vouched = unfinished.state.vouched;
    part.state.on_disk = unfinished.state.on_disk;
    part.candidate = true;
    job.part_name = unfinished.part_name;
    break;
  }
  job.control->part = std::move(part);
  SetHandlers(job);
  item->MarkRunning();
  Launch(job);
  return item;
}

void TransferManager::Launch(Job& job) {
  ++job.run;
  {
    std::lock_guard lock(job.control->mutex);
    job.control->command = Command::None;
    job.control->running = true;
  }
  RunSetup setup;
  setup.control = job.control;
  setup.request = job.request;
  setup.options = options_;
  setup.stall_timeout = list_.StallTimeout();
  setup.unannounced_limit = list_.UnannouncedLimit();
  setup.allow_fallback = job.may_fall_back;
  setup.target_name = job.reserved.empty() ? std::string() : job.reserved.filename().string();
  job.may_fall_back = false;  // only the first request of a download hands it back
  const core::ReceiverWatch alive = guard_.Watch();
  setup.emit = [this, alive, post = post_, id = job.item->Id(), run = job.run](RunEvent event) {
    post([this, alive, id, run, event = std::move(event)]() mutable {
      if (alive.Alive()) OnEvent(id, run, std::move(event));
    });
  };
  // The worker of the run before (which has reported its end) is joined by
  // the new one, so the GUI thread never waits for a thread to finish. It is
  // shared so that it stays here should the new one not start.
  auto previous = std::make_shared<std::thread>(std::move(job.thread));
  try {
    // The one thread that moves every transfer's data, started with the
    // first of them.
    setup.pump = CurlPump::Shared();
    job.thread = std::thread([previous, setup = std::move(setup)]() mutable {
      if (previous->joinable()) previous->join();
      RunTransfer(std::move(setup));
    });
  } catch (const std::system_error& error) {
    // The process has no thread to give (it is at its limit): this download
    // waits, paused with the reason, instead of ending the program.
    job.thread = std::move(*previous);
    {
      std::lock_guard lock(job.control->mutex);
      job.control->running = false;
    }
    job.item->MarkPaused(NoThreadReason(error.what()));
  }
}

bool TransferManager::IsRunning(const Job& job) const {
  std::lock_guard lock(job.control->mutex);
  return job.control->running;
}

bool TransferManager::HeldByRunning(const downloads::FileIdentity& folder, const std::string& part_name,
                                    const Job* except) const {
  for (const auto& [id, job] : jobs_) {
    if (job.get() != except && !job->finished && job->folder_id == folder && job->part_name == part_name &&
        IsRunning(*job)) {
      return true;
    }
  }
  return false;
}

bool TransferManager::Lists(const downloads::FileIdentity& folder, const std::string& part_name) const {
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
    const auto& job = *entry.second;
    return !job.finished && job.folder_id == folder && job.part_name == part_name;
  });
}

// A new download of the same file continues this part: the earlier row that
// listed it gives it up.
void TransferManager::GiveUpPart(const downloads::FileIdentity& folder, const std::string& part_name,
                                 const Job& adopter) {
  for (auto& [id, job] : jobs_) {
    if (job.get() == &adopter || job->finished || job->folder_id != folder || job->part_name != part_name) continue;
    {
      std::lock_guard lock(job->control->mutex);
      job->control->part.part_name.clear();
      job->control->part.identity.reset();
    }
    job->part_name.clear();
    Finish(*job);
    job->item->MarkCancelled();
    job->item->SetNote("Continued by a new download of the same file.");
  }
}

void TransferManager::SetPart(Job& job, const fs::path& part_path) {
  job.part_name = part_path.filename().string();
  job.item->SetWritingPath(part_path);
  std::string target = job.part_name;
  if (target.size() > 5 && target.ends_with(".part")) target.resize(target.size() - 5);
  job.item->SetTarget(job.download_folder / target);
}

void TransferManager::Finish(Job& job) {
  job.finished = true;
  if (!job.reserved.empty()) list_.ReleaseTarget(job.reserved);
  job.item->SetPauseHandler(nullptr);
  job.item->SetResumeHandler(nullptr);
  job.item->SetCancelHandler(nullptr);
}

void TransferManager::OnEvent(std::uint64_t id, std::uint64_t run, RunEvent event) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->run != run || found->second->finished) return;
  auto& job = *found->second;
  const auto item = job.item;
  // What one event changes is heard as one change.
  DownloadItem::Batch batch(*item);
  using Kind = RunEvent::Kind;
  switch (event.kind) {
    case Kind::Started:
      if (!event.path.empty()) SetPart(job, event.path);
      // A run starts with one connection; it says when it opens more.
      item->SetSources({});
      item->RestartAt(event.bytes);
      if (event.total) item->SetTotalBytes(event.total);
      item->MarkRunning();
      break;
    case Kind::Progress:
      item->AddReceived(event.bytes, DownloadItem::Clock::now());
      // Bytes from other connections land beyond the run from byte 0; only
      // the run is the file's beginning for whoever reads the part.
      item->SetContiguousBytes(event.in_order);
      break;
    case Kind::Restarted:
      item->RestartAt(0);
      item->SetTotalBytes(event.total);
      break;
    case Kind::Response:
      item->SetResponseUri(event.text);
      if (event.total) item->SetTotalBytes(event.total);
      if (event.insecure_redirect && !job.insecure_redirect) {
        job.insecure_redirect = true;
        item->SetNote(kInsecureRedirectNote);
      }
      break;
    case Kind::WritingPath:
      SetPart(job, event.path);
      break;
    case Kind::Note:
      item->SetNote(event.text.empty() && job.insecure_redirect ? std::string(kInsecureRedirectNote) : event.text);
      break;
    case Kind::Sources:
      item->SetSources(event.text);
      break;
    case Kind::Adopted:
      GiveUpPart(job.folder_id, event.text, job);
      SetPart(job, event.path);
      item->RestartAt(event.bytes);
      item->SetTotalBytes(event.total);
      break;
    case Kind::Completed:
      job.digests = std::move(event.digests);
      Finish(job);
      item->Complete(event.path);
      if (job.insecure_redirect) item->SetNote(kInsecureRedirectNote);
      break;
    case Kind::Paused:
      item->MarkPaused(event.text);
      break;
    case Kind::Failed:
      Finish(job);
      item->Fail(event.text);
      break;
    case Kind::Cancelled:
      Finish(job);
      item->MarkCancelled();
      break;
    case Kind::Fallback: {
      job.handed_back = true;
      Finish(job);
      auto fallback = std::move(job.fallback);
      job.fallback = nullptr;
      if (fallback) fallback(job.request.address, item);
      break;
    }
    case Kind::InUse:
      MarkInUse(job);
      break;
  }
}

bool TransferManager::Computes(std::uint64_t download_id) const {
  const auto found = jobs_.find(download_id);
  return found != jobs_.end() && !found->second->handed_back;
}

bool TransferManager::Want(std::uint64_t download_id, verify::HashAlgorithm algorithm) {
  const auto found = jobs_.find(download_id);
  if (found == jobs_.end() || found->second->finished) return false;
  auto& control = *found->second->control;
  {
    std::lock_guard lock(control.mutex);
    if (std::find(control.digests.begin(), control.digests.end(), algorithm) != control.digests.end()) return true;
    control.digests.push_back(algorithm);
  }
  control.digests_asked.fetch_add(1, std::memory_order_release);
  return true;
}

std::optional<std::string> TransferManager::Digest(std::uint64_t download_id, verify::HashAlgorithm algorithm) const {
  const auto found = jobs_.find(download_id);
  if (found == jobs_.end()) return std::nullopt;
  const auto& digests = found->second->digests;
  const auto value = digests.find(algorithm);
  if (value == digests.end()) return std::nullopt;
  return value->second;
}

void TransferManager::Forget(std::uint64_t download_id) {
  const auto found = jobs_.find(download_id);
  if (found != jobs_.end()) found->second->digests.clear();
}

void TransferManager::Pause(std::uint64_t id) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->finished) return;
  auto& control = *found->second->control;
  if (IsRunning(*found->second)) control.Send(Command::Pause);
}

void TransferManager::Resume(std::uint64_t id) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->finished) return;
  auto& job = *found->second;
  // Still stopping, or the part is being continued by a new download.
  if (IsRunning(job) || (!job.part_name.empty() && HeldByRunning(job.folder_id, job.part_name, &job))) return;
  Launch(job);
}

void TransferManager::Cancel(std::uint64_t id) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->finished) return;
  auto& job = *found->second;
  auto& control = *job.control;
  {
    std::unique_lock lock(control.mutex);
    if (control.running) {
      // The worker removes the files once it has stopped writing them.
      control.command = Command::Cancel;
      if (control.multi) curl_multi_wakeup(control.multi);
      lock.unlock();
      control.wake.notify_all();
      return;
    }
    auto& part = control.part;
    if (!part.part_name.empty() && !part.candidate) {
      // Removed under the part's lock, which another window of the program
      // may hold: then it is that window's download, and stays.
      downloads::FileIdentity identity;
      std::string error;
      const auto fd = part.folder->OpenExisting(part.part_name, identity, error);
      if (fd && !downloads::LockOwnership(fd.Get())) {
        lock.unlock();
        MarkInUse(job);
        return;
      }
      if (part.identity) part.folder->RemoveIfSame(part.part_name, *part.identity);
      RemoveState(*part.folder, part.part_name);
    }
    part.part_name.clear();
    part.identity.reset();
  }
  job.part_name.clear();
  Finish(job);
  job.item->MarkCancelled();
}

void TransferManager::on_list_changed(const std::shared_ptr<DownloadItem>& item) {
  const auto found = jobs_.find(item->Id());
  if (found == jobs_.end() || !item->Page()) return;
  auto& job = *found->second;
  if (job.page_kept || job.finished) return;
  job.page_kept = true;
  auto& control = *job.control;
  std::lock_guard lock(control.mutex);
  if (control.running) {
    // The worker writes the state; it takes the page with its next write.
    control.page = *item->Page();
    return;
  }
  // A download paused before the page was read: the state is written here,
  // under the part's lock, as the worker would.
  auto& part = control.part;
  KeepPage(part.state, *item->Page());
  if (part.part_name.empty() || part.candidate || !part.identity) return;
  downloads::FileIdentity identity;
  std::string error;
  const auto fd = part.folder->OpenExisting(part.part_name, identity, error);
  if (!fd || !(identity == *part.identity) || !downloads::LockOwnership(fd.Get())) return;
  if (!ReadState(*part.folder, part.part_name)) return;  // nothing written yet, or not ours
  WriteState(*part.folder, part.part_name, part.state, error);
}

}  // namespace korvela::transfer
