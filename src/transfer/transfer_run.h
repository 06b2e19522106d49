#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloads/downloads.h"
#include "downloads/inflight_folder.h"
#include "transfer/transfer_request.h"
#include "transfer/transfer_state.h"
#include "verify/digest.h"

namespace korvela::transfer {

// What the user (or the program going away) asks of a running transfer.
enum class Command { None, Pause, Cancel, Shutdown };

// The files of one download: the part in the in-flight folder, its identity
// and the state kept beside it.
struct PartRecord {
  std::shared_ptr<const downloads::InFlightFolder> folder;
  // The safe name that part names are made from ("image.iso" gives
  // "image.iso.part", "image (1).iso.part", ...).
  std::string base_name;
  std::string part_name;  // empty until the part exists
  std::optional<downloads::FileIdentity> identity;
  TransferState state;
  // The part is an unfinished one of an earlier download of the same name,
  // to be continued only once the server confirms it is the same file.
  bool candidate = false;
};

// Shared by the manager (on the GUI thread) and the worker of one download.
// While `running` is set the worker owns `part`; the mutex is held whenever
// either side looks at `running` or, once it is clear, at `part`.
struct TransferControl {
  std::atomic<Command> command{Command::None};
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
  PartRecord part;
  // The worker's libcurl handle while a request runs, so that a command
  // wakes it at once rather than at its next second's check.
  CURLM* multi = nullptr;
  // The page the download started from, once the engine has read it; the
  // worker takes it into the state it writes next.
  std::optional<downloads::PageSnapshot> page;
  // The digests the download's data is to be hashed in besides SHA-256, as
  // the checksum lookup found them; a running worker looks at them whenever
  // `digests_asked` has moved.
  std::vector<verify::HashAlgorithm> digests;
  std::atomic<unsigned> digests_asked{0};

  // Gives the worker a command, wherever it waits.
  void Send(Command what) {
    {
      std::lock_guard lock(mutex);
      command = what;
      if (multi) curl_multi_wakeup(multi);
    }
    wake.notify_all();
  }
};

// What a worker tells the GUI thread, in order.
struct RunEvent {
  enum class Kind {
    Started,      // bytes: the offset the data continues from; total; path: the part
    Progress,     // bytes: how many more bytes are in the part; in_order
    Restarted,    // the part starts over from byte 0; total
    Response,     // text: the address after redirects; total; insecure_redirect
    WritingPath,  // path: the part the data goes to now
    Note,         // text: what the transfer does now ("" once data flows again)
    Adopted,      // text: the earlier download's part that this one continues
    Completed,    // path: the finished file; insecure_redirect
    Paused,       // text: why, or empty when the user asked for it
    Failed,       // text: why
    Cancelled,
    Fallback,  // refused before any byte: the engine is to fetch it instead
    InUse,     // another window of the program writes the part: nothing was touched
    Sources,   // text: the connections and mirrors in use ("4 connections"), "" for one
  };
  explicit RunEvent(Kind what) : kind(what) {}

  Kind kind;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  std::string text;
  std::filesystem::path path;
  bool insecure_redirect = false;
  // Progress: the bytes from byte 0 on that are in the part, in order (with
  // several connections, less than all it holds).
  std::uint64_t in_order = 0;
  // Completed: the values of the finished file, hashed as its data passed.
  std::map<verify::HashAlgorithm, std::string> digests;
};

struct RunSetup {
  std::shared_ptr<TransferControl> control;
  TransferRequest request;
  TransferOptions options;
  std::chrono::milliseconds stall_timeout{};
  std::uint64_t unannounced_limit = 0;
  // Whether a refusal of the first request may hand the download back.
  bool allow_fallback = false;
  // The name reserved for the finished file: a new part is "NAME.part".
  // The file is moved into place under its part's name without ".part".
  std::string target_name;
  // Called on the worker thread; must hand the event to the GUI thread.
  std::function<void(RunEvent)> emit;
  // The program's pump (CurlPump::Shared()), taken where the run is
  // launched; RunTransfer takes it itself when this is empty.
  std::shared_ptr<class CurlPump> pump;
};

// Fetches one download on the calling (worker) thread until it completes,
// fails, is paused or cancelled, or the command says to stop.
void RunTransfer(RunSetup setup);

}  // namespace korvela::transfer
