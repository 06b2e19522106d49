#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sigc++/connection.h>

#include "core/gui_poster.h"
#include "core/receiver_guard.h"
#include "downloads/downloads.h"
#include "transfer/transfer_request.h"
#include "transfer/transfer_run.h"
#include "verify/streamed_digests.h"

namespace korvela::transfer {

// The program's own downloads: each one is fetched with libcurl on a worker
// thread into "NAME.part" in the download folder's in-flight folder, with a
// state file beside it, so that it survives dropped connections, pauses and
// restarts of the program. The items live in the download list like the
// engine's downloads; the manager touches them only on the thread that owns
// the list (the GUI thread), through `post`, and never more often than a
// window can usefully redraw.
//
// Each transfer hashes its data as it goes to the disk: the checksum check
// takes the digests from here (verify::StreamedDigests) rather than read
// the file again.
class TransferManager : public verify::StreamedDigests {
 public:
  // Runs the task on the GUI thread; callable from any thread.
  using Fallback = std::function<void(const std::string& address, std::shared_ptr<downloads::DownloadItem> item)>;

  TransferManager(downloads::DownloadList& list, core::GuiPoster post, TransferOptions options);
  // Stops every worker; parts and state files stay for the next start.
  ~TransferManager() override;
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Starts a download of ours, listed in the list (or continuing `existing`,
  // e.g. a download that waited for permission). When the first request is
  // refused before any byte (401, 403, 405), `fallback` is called once with
  // the address and the item, which the engine then adopts. An unfinished
  // part of the same file (same suggested name, same size and validator, as
  // the server confirms) is continued rather than started again.
  std::shared_ptr<downloads::DownloadItem> Start(TransferRequest request, Fallback fallback,
                                                 std::shared_ptr<downloads::DownloadItem> existing = nullptr);

  // The user agent of every request from now on: the browser's, which the
  // windows set once the browser exists.
  void SetUserAgent(std::string user_agent) { options_.user_agent = std::move(user_agent); }
  // The authorities trusted for HTTPS from now on, in a PEM file; for tests
  // whose servers present certificates of their own authority.
  void SetCertificateAuthorities(std::string ca_file) { options_.ca_file = std::move(ca_file); }

  // Lists the unfinished downloads of the list's folder (a part with its
  // state file in the in-flight folder), paused, with Resume, each with the
  // page it started from as far as the state kept it. A part that another
  // window of the program is downloading into is listed as in use, without
  // Resume or Cancel, until that window lets it go.
  void RestoreUnfinished();

  // verify::StreamedDigests, for the downloads of this manager.
  bool Computes(std::uint64_t download_id) const override;
  bool Want(std::uint64_t download_id, verify::HashAlgorithm algorithm) override;
  std::optional<std::string> Digest(std::uint64_t download_id, verify::HashAlgorithm algorithm) const override;
  void Forget(std::uint64_t download_id) override;

  // How often rows in use by another window look whether it has let go.
  static constexpr auto kInUseRecheck = std::chrono::seconds(1);

 private:
  struct Job {
    std::shared_ptr<downloads::DownloadItem> item;
    TransferRequest request;
    // The target reserved in the list for a new download, released when it
    // ends. An unfinished part is protected by its file instead.
    std::filesystem::path reserved;
    Fallback fallback;
    bool may_fall_back = false;
    // The in-flight folder and the part this download writes, as far as the
    // GUI thread has heard. Folders are told apart by their identity, not
    // by the path that led to them.
    std::shared_ptr<const downloads::InFlightFolder> in_flight;
    downloads::FileIdentity folder_id;
    std::filesystem::path download_folder;
    std::string part_name;
    bool insecure_redirect = false;
    bool finished = false;
    // Another window of the program owns the part: the row has no buttons
    // that would touch it.
    bool in_use = false;
    // The page the download started from has gone into its state.
    bool page_kept = false;
    // Handed back to the engine, which writes the file itself.
    bool handed_back = false;
    // The values of the finished file, until the checksum check has them.
    std::map<verify::HashAlgorithm, std::string> digests;
    std::uint64_t run = 0;
    std::thread thread;
    std::shared_ptr<TransferControl> control = std::make_shared<TransferControl>();
  };

  Job& AddJob(std::shared_ptr<downloads::DownloadItem> item);
  // Joins the workers of downloads that have ended.
  void ReapFinished();
  void SetHandlers(Job& job);
  void Launch(Job& job);
  void OnEvent(std::uint64_t id, std::uint64_t run, RunEvent event);
  void Pause(std::uint64_t id);
  void Resume(std::uint64_t id);
  void Cancel(std::uint64_t id);
  void Finish(Job& job);
  // Takes note of the part the download writes now, and of the target that
  // goes with it.
  void SetPart(Job& job, const std::filesystem::path& part_path);
  bool IsRunning(const Job& job) const;
  // Whether another running download writes that part.
  bool HeldByRunning(const downloads::FileIdentity& folder, const std::string& part_name, const Job* except) const;
  // Whether a row of this manager lists that part.
  bool Lists(const downloads::FileIdentity& folder, const std::string& part_name) const;
  void GiveUpPart(const downloads::FileIdentity& folder, const std::string& part_name, const Job& adopter);
  // The page of a download, read by the engine after the download started,
  // goes into its state, so that a restored download is checked as a new
  // one is.
  void on_list_changed(const std::shared_ptr<downloads::DownloadItem>& item);
  void MarkInUse(Job& job);
  // Looks whether the rows in use may be taken up again.
  void RecheckInUse();
  void WatchInUse();
  void StopWatching();

  downloads::DownloadList& list_;
  core::GuiPoster post_;
  TransferOptions options_;
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  // Tasks posted by workers check this before they touch anything; revoked
  // first thing when the manager goes.
  core::ReceiverGuard guard_;
  sigc::connection changed_connection_;
  // A thread that asks for RecheckInUse() every kInUseRecheck while rows are
  // in use; `watching_` is the GUI thread's, the rest the mutex's.
  std::thread watcher_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  bool watching_ = false;
};

}  // namespace korvela::transfer
