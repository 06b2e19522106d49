#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/rate_meter.h"
#include "downloads/checksum_check.h"
#include "downloads/download_stage.h"
#include "downloads/page_snapshot.h"

namespace korvela::downloads {

class DownloadList;

// One download of this run, as the transfer reports it and the downloads
// window shows it. Only the GUI thread touches it.
//
// Every setter that changes what the item shows tells its list by itself
// (DownloadList::signal_changed, and for new data signal_received), so no
// caller has to remember to. A caller that changes several things that
// belong together holds a Batch over them: its listeners then hear of the
// change once, at the end, and never see half of it.
class DownloadItem : public std::enable_shared_from_this<DownloadItem> {
 public:
  using Clock = std::chrono::steady_clock;

  DownloadItem(std::uint64_t id, std::string source_uri);
  ~DownloadItem();
  DownloadItem(const DownloadItem&) = delete;
  DownloadItem& operator=(const DownloadItem&) = delete;

  // Holds back the item's notifications while it lives, then sends what
  // was held back: one state change, or one progress report.
  class Batch {
   public:
    explicit Batch(DownloadItem& item);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    DownloadItem& item_;
  };

  std::uint64_t Id() const { return id_; }
  const std::string& SourceUri() const { return source_uri_; }
  // Where the file ends up once complete; empty until the engine has chosen.
  const std::filesystem::path& TargetPath() const { return target_; }
  // The finished file's device and inode as it was put in place: the file
  // is known by them under any name it is given later (moved, linked).
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  const std::optional<FileIdentity>& Identity() const { return identity_; }
  std::string FileName() const;
  DownloadState State() const { return state_; }
  // The state and the check together: a completed download is Verifying
  // until its checksum verdict is in.
  DownloadStage Stage() const;
  const std::string& FailureReason() const { return failure_reason_; }
  // Every byte that arrived for this download's data as it is now (it
  // starts again from the resumed offset, or from 0).
  std::uint64_t ReceivedBytes() const { return received_; }
  // The bytes on disk from the first one on without a gap: what a digest
  // may read. Equal to ReceivedBytes() while data arrives in order from one
  // source; less when parts of the file arrive out of order.
  std::uint64_t ContiguousBytes() const { return contiguous_; }
  std::optional<std::uint64_t> TotalBytes() const { return total_; }
  // Fraction done, or nothing while the total is unknown.
  std::optional<double> Progress() const;
  // Recent speed, measured over the last few seconds.
  double BytesPerSecond() const;
  // The time left at the recent speed, at most kMaxTimeLeft: an absurd
  // announced size or a crawl gives that, not a number that overflows.
  static constexpr std::chrono::seconds kMaxTimeLeft = core::RateMeter::kMaxTimeLeft;
  std::optional<std::chrono::seconds> TimeLeft() const;

  // The user's requests. Cancel stops a running, paused or waiting download
  // and removes its data; Pause keeps the data for Resume; Allow and Block
  // answer a download that waits for permission.
  void Cancel();
  void Pause();
  void Resume();
  void Allow();
  void Block();
  bool CanPause() const { return state_ == DownloadState::Running && static_cast<bool>(pause_handler_); }
  bool CanResume() const { return state_ == DownloadState::Paused && static_cast<bool>(resume_handler_); }
  // A download whose data belongs to someone else (another window of the
  // program writes it) offers no Cancel.
  bool CanCancel() const {
    return (state_ == DownloadState::Running || state_ == DownloadState::Paused || state_ == DownloadState::Waiting) &&
           static_cast<bool>(cancel_handler_);
  }

  // A line on what the transfer does now ("Reconnecting (try 3)...") or why
  // it is paused; empty when there is nothing to add to the state.
  const std::string& Note() const { return note_; }
  // The connections and mirrors the transfer uses now ("4 connections, 2
  // mirrors"); empty for one connection to the download's own address.
  const std::string& Sources() const { return sources_; }
  // Grows every time the data starts over from its first byte, so that
  // whoever follows the file knows to start again too.
  std::uint64_t DataGeneration() const { return data_generation_; }

  // What the checksum check reads: the name the server or page gave the
  // file (before it was made safe and unique), the address it came from
  // after redirects, the file written while it runs, and the page where it
  // started (nothing until it has been read).
  const std::string& SuggestedName() const { return suggested_name_; }
  const std::string& ResponseUri() const { return response_uri_; }
  const std::filesystem::path& WritingPath() const { return writing_path_; }
  const std::optional<PageSnapshot>& Page() const { return page_; }
  // The address of the catalogue entry whose vendor the download is judged
  // against: set when it starts (empty for none chosen) and kept with an
  // unfinished download, so that a restored one is not judged against
  // whatever entry is chosen when it resumes. Nothing: not known yet.
  const std::optional<std::string>& VendorEntry() const { return vendor_entry_; }
  // What it finds: the file's SHA-256 (empty until known) and the verdict.
  const std::string& Sha256() const { return sha256_; }
  const ChecksumCheck& Checksum() const { return checksum_; }
  void SetSha256(std::string sha256);
  void SetChecksum(ChecksumCheck check);

  // The transfer's side. The handlers are wiring, not something shown: they
  // notify nobody (the state change that goes with them does).
  void SetCancelHandler(std::function<void()> handler) { cancel_handler_ = std::move(handler); }
  void SetPauseHandler(std::function<void()> handler) { pause_handler_ = std::move(handler); }
  void SetResumeHandler(std::function<void()> handler) { resume_handler_ = std::move(handler); }
  void SetPermissionHandler(std::function<void(bool allowed)> handler) { permission_handler_ = std::move(handler); }
  void SetNote(std::string note);
  void SetSources(std::string sources);
  // The data is to be had from byte `offset` on: the bytes before are kept
  // (a resumed download), or there are none (offset 0, starting over).
  void RestartAt(std::uint64_t offset);
  void SetTarget(std::filesystem::path target);
  void SetTotalBytes(std::optional<std::uint64_t> total);
  void SetSuggestedName(std::string name);
  void SetResponseUri(std::string uri);
  void SetWritingPath(std::filesystem::path path);
  void SetPage(PageSnapshot page);
  void SetVendorEntry(std::string entry);
  // Data that arrived in order, right after what was there: both counts grow.
  void AddReceived(std::uint64_t bytes, Clock::time_point now);
  // How far the data on disk now runs from the start without a gap, for a
  // transfer that writes parts of the file out of order; never beyond what
  // was received.
  void SetContiguousBytes(std::uint64_t bytes);
  void Complete(std::filesystem::path final_path);
  void Fail(std::string reason);
  void MarkCancelled();
  void MarkPaused(std::string reason = {});
  void MarkWaiting();
  void MarkRunning();

 private:
  friend class DownloadList;

  // What changed, for the list: a state change is passed on at once, new
  // data at most every DownloadList::kProgressInterval.
  void Changed();
  void Progressed();

  std::uint64_t id_;
  std::string source_uri_;
  // The list the item is in; cleared when the list goes first.
  DownloadList* list_ = nullptr;
  int batch_depth_ = 0;
  bool held_change_ = false;
  bool held_progress_ = false;
  std::filesystem::path target_;
  DownloadState state_ = DownloadState::Running;
  std::string failure_reason_;
  std::uint64_t received_ = 0;
  std::uint64_t contiguous_ = 0;
  std::optional<std::uint64_t> total_;
  core::RateMeter speed_;
  std::function<void()> cancel_handler_;
  std::function<void()> pause_handler_;
  std::function<void()> resume_handler_;
  std::function<void(bool)> permission_handler_;
  std::string note_;
  std::string sources_;
  std::uint64_t data_generation_ = 0;
  std::string suggested_name_;
  std::optional<std::string> vendor_entry_;
  std::string response_uri_;
  std::filesystem::path writing_path_;
  std::optional<PageSnapshot> page_;
  std::string sha256_;
  ChecksumCheck checksum_;
  std::optional<FileIdentity> identity_;
};

}  // namespace korvela::downloads
