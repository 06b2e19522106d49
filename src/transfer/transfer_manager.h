#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "browser/downloads.h"
#include "transfer/transfer_request.h"
#include "transfer/transfer_run.h"

namespace korvela::transfer {

// The program's own downloads: each one is fetched with libcurl on a worker
// thread into "NAME.part" in the download folder's in-flight folder, with a
// state file beside it, so that it survives dropped connections, pauses and
// restarts of the program. The items live in the download list like the
// engine's downloads; the manager touches them only on the thread that owns
// the list (the GUI thread), through `post`, and never more often than a
// window can usefully redraw.
class TransferManager {
 public:
  // Runs the task on the GUI thread; callable from any thread.
  using Post = std::function<void(std::function<void()>)>;
  using Fallback = std::function<void(const std::string& address, std::shared_ptr<browser::DownloadItem> item)>;

  TransferManager(browser::DownloadList& list, Post post, TransferOptions options);
  // Stops every worker; parts and state files stay for the next start.
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Starts a download of ours, listed in the list (or continuing `existing`,
  // e.g. a download that waited for permission). When the first request is
  // refused before any byte (401, 403, 405), `fallback` is called once with
  // the address and the item, which the engine then adopts. An unfinished
  // part of the same file (same suggested name, same size and validator, as
  // the server confirms) is continued rather than started again.
  std::shared_ptr<browser::DownloadItem> Start(TransferRequest request, Fallback fallback,
                                               std::shared_ptr<browser::DownloadItem> existing = nullptr);

  // The user agent of every request from now on: the browser's, which the
  // windows set once the browser exists.
  void SetUserAgent(std::string user_agent) { options_.user_agent = std::move(user_agent); }
  // The authorities trusted for HTTPS from now on, in a PEM file; for tests
  // whose servers present certificates of their own authority.
  void SetCertificateAuthorities(std::string ca_file) { options_.ca_file = std::move(ca_file); }

  // Lists the unfinished downloads of the list's folder (a part with its
  // state file in the in-flight folder), paused, with Resume.
  void RestoreUnfinished();

 private:
  struct Job {
    std::shared_ptr<browser::DownloadItem> item;
    TransferRequest request;
    // The target reserved in the list for a new download, released when it
    // ends. An unfinished part is protected by its file instead.
    std::filesystem::path reserved;
    Fallback fallback;
    bool may_fall_back = false;
    // The in-flight folder and the part this download writes, as far as the
    // GUI thread has heard.
    std::filesystem::path folder;
    std::filesystem::path download_folder;
    std::string part_name;
    bool insecure_redirect = false;
    bool finished = false;
    std::uint64_t run = 0;
    std::thread thread;
    std::shared_ptr<TransferControl> control = std::make_shared<TransferControl>();
  };

  Job& AddJob(std::shared_ptr<browser::DownloadItem> item);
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
  bool HeldByRunning(const std::filesystem::path& folder, const std::string& part_name, const Job* except) const;
  void GiveUpPart(const std::filesystem::path& folder, const std::string& part_name, const Job& adopter);

  browser::DownloadList& list_;
  Post post_;
  TransferOptions options_;
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvela::transfer
