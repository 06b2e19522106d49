// One download through the program's own transfer (transfer::TransferManager)
// with a stand-in for the GUI thread: the main thread runs the tasks the
// workers post, as the GTK main loop would. Prints one line of JSON with the
// wall time, the process's CPU time and its memory: before the download,
// once data flows, and the peak; and how long the file took to be in place
// after its last byte landed, with how much of it the digests were still to
// read back then and at most before (transfer::ObserveLastByte).
//
//   korvela_bench_transfer URL DOWNLOAD_FOLDER CA_FILE [--speed-samples] [--checked]
//                          [--connections N] [--enough-window-ms MS] [--claim-ms MS] [--reserve-mib MIB]
//
// The last four set the split rules and the reservation step to others than
// the program's, so that a change can be weighed before it is made.
//
// With --speed-samples it also records, every 500 ms, the speed and the time
// left that the downloads window would show. With --checked the program's
// checksum check follows the download as in the program, and the run ends
// once the file's SHA-256 is known (the time, the CPU and the stall then
// include computing it, however the build does that).

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "verify/download_verifier.h"
#include "downloads/downloads.h"
#include "transfer/part_sink.h"
#include "transfer/transfer_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

class TaskQueue {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }
  // Runs tasks until `done`; returns the longest any one task took.
  std::chrono::nanoseconds RunUntil(const std::function<bool()>& done) {
    std::chrono::nanoseconds longest{};
    while (!done()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      const auto begin = Clock::now();
      task();
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin));
      ++count_;
    }
    return longest;
  }
  long Count() const { return count_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  long count_ = 0;
};

// A figure of /proc/self/status in KiB. getrusage's ru_maxrss is not used
// for the peak: it also counts the memory of the process that forked this
// one, from before the exec.
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

long RssKib() { return StatusKib("VmRSS"); }

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvela;
  bool sample_speed = false;
  bool checked = false;
  bool usage = argc < 4;
  transfer::TransferOptions options;
  for (int i = 4; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--speed-samples") {
      sample_speed = true;
    } else if (flag == "--checked") {
      checked = true;
    } else if (flag == "--connections" && i + 1 < argc) {
      // Other rules than the program's, to weigh a change before making it.
      options.split.connections_per_host = std::atoi(argv[++i]);
    } else if (flag == "--enough-window-ms" && i + 1 < argc) {
      options.split.enough_window = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (flag == "--claim-ms" && i + 1 < argc) {
      options.split.claim_for = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (flag == "--reserve-mib" && i + 1 < argc) {
      options.reserve_step = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: %s URL DOWNLOAD_FOLDER CA_FILE [--speed-samples] [--checked] [--connections N]\n"
                 "       [--enough-window-ms MS] [--claim-ms MS] [--reserve-mib MIB]\n",
                 argv[0]);
    return 2;
  }
  downloads::DownloadList list(argv[2]);
  TaskQueue queue;
  options.ca_file = argv[3];
  options.user_agent = "KorvelaBench/1.0";
  transfer::TransferManager manager(
      list, [&](std::function<void()> task) { queue.Post(std::move(task)); }, options);

  std::unique_ptr<verify::DownloadVerifier> verifier;
  if (checked) {
    verifier = std::make_unique<verify::DownloadVerifier>(
        list, [&](std::function<void()> task) { queue.Post(std::move(task)); }, verify::ChecksumFetchOptions{});
#if __has_include("verify/streamed_digests.h")
    verifier->UseStreamedDigests(&manager);
#endif
  }

  long progress_reports = 0;
  // Memory once data flows (connection, TLS and buffers set up): what grows
  // after it grows with the transfer's length.
  long rss_at_first_data = 0;
  list.signal_received().connect([&](const std::shared_ptr<downloads::DownloadItem>&) {
    if (++progress_reports == 1) rss_at_first_data = RssKib();
  });
  std::mutex last_byte_mutex;
  std::optional<Clock::time_point> last_byte_at;
  transfer::DigestBacklog backlog;
  transfer::ObserveLastByte([&](const transfer::DigestBacklog& seen) {
    std::lock_guard lock(last_byte_mutex);
    last_byte_at = Clock::now();
    backlog = seen;
  });
  const long rss_before = RssKib();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto begin = Clock::now();
  auto item = manager.Start({argv[1], "", "bench.iso", {}, {}}, nullptr);
  std::string samples;
  std::optional<Clock::time_point> completed_at;
  auto next_sample = begin + std::chrono::milliseconds(500);
  const auto longest_task = queue.RunUntil([&] {
    if (sample_speed && Clock::now() >= next_sample) {
      next_sample += std::chrono::milliseconds(500);
      const auto left = item->TimeLeft();
      char sample[96];
      std::snprintf(sample, sizeof sample, "%s[%.3f, %.0f, %lld]", samples.empty() ? "" : ", ",
                    std::chrono::duration<double>(Clock::now() - begin).count(), item->BytesPerSecond(),
                    left ? static_cast<long long>(left->count()) : -1LL);
      samples += sample;
    }
    if (item->State() == downloads::DownloadState::Completed && !completed_at) completed_at = Clock::now();
    if (checked && item->State() == downloads::DownloadState::Completed) {
      return !item->Sha256().empty() || item->Checksum().verdict != downloads::ChecksumVerdict::Pending;
    }
    return item->State() == downloads::DownloadState::Completed || item->State() == downloads::DownloadState::Failed ||
           item->State() == downloads::DownloadState::Paused;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  if (item->State() != downloads::DownloadState::Completed) {
    std::fprintf(stderr, "download did not complete: %s %s\n", item->FailureReason().c_str(), item->Note().c_str());
    return 1;
  }
  double last_byte_to_placed = -1;
  {
    std::lock_guard lock(last_byte_mutex);
    if (last_byte_at && completed_at)
      last_byte_to_placed = std::chrono::duration<double>(*completed_at - *last_byte_at).count();
  }
  std::printf(
      "{\"bytes\": %llu, \"seconds\": %.4f, \"user\": %.4f, \"sys\": %.4f, \"rss_before_kib\": %ld, "
      "\"rss_at_first_data_kib\": %ld, \"peak_rss_kib\": %ld, \"tasks\": %ld, \"progress_reports\": %ld, "
      "\"longest_task_ms\": %.3f, "
      "\"speed_samples\": [%s], \"file\": \"%s\", \"sha256\": \"%s\", \"completed_seconds\": %.4f, "
      "\"last_byte_to_placed_seconds\": %.4f, \"backlog_at_last_byte\": %llu, \"most_backlog\": %llu}\n",
      static_cast<unsigned long long>(item->ReceivedBytes()), seconds,
      Seconds(after.ru_utime) - Seconds(before.ru_utime), Seconds(after.ru_stime) - Seconds(before.ru_stime),
      rss_before, rss_at_first_data, StatusKib("VmHWM"), queue.Count(), progress_reports,
      std::chrono::duration<double, std::milli>(longest_task).count(), samples.c_str(), item->TargetPath().c_str(),
      item->Sha256().c_str(), std::chrono::duration<double>(completed_at.value_or(Clock::now()) - begin).count(),
      last_byte_to_placed, static_cast<unsigned long long>(backlog.at_last_byte),
      static_cast<unsigned long long>(backlog.most));
  return 0;
}
