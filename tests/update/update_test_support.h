#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/program_texts.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "update/fetch.h"

namespace korvela::test {

inline constexpr const char* kUpdatePath = "/tamberlo/ini_updates/main/korvela_downloader.ini";
inline constexpr const char* kUpdateFileName = "korvela_downloader.ini";

// A door that server handlers wait behind until the test opens it, so a test
// can hold a request in flight for as long as it needs.
class Gate {
 public:
  // In a handler: counts the arrival, then waits until the gate is open or
  // the limit has passed (so a broken test cannot hang its server forever).
  void Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForArrivals(int count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  int Arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Fetch settings for the loopback servers: the test authority is trusted and
// the time-outs are short.
inline update::FetchOptions TestFetchOptions() {
  update::FetchOptions options;
  options.ca_file = TestCertificatePath("ca");
  options.connect_timeout = std::chrono::seconds(5);
  options.read_timeout = std::chrono::seconds(1);
  return options;
}

// An origin on 127.0.0.1 where nothing listens: the port was taken by a
// listener a moment ago and is free again, so connections are refused.
inline std::string ClosedOrigin(const std::string& scheme = "https") { return LoopbackListener().Origin(scheme); }

inline core::ProgramTexts TestTexts() { return core::MakeProgramTexts("https://maker.test/korvela-downloader"); }

inline std::string UpdatesFile(const std::string& version) { return "[UPDATES]\nver_final=" + version + "\n"; }

}  // namespace korvela::test
