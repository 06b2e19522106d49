// Writes one image to one block device with the program's write job, as the
// "Write to USB drive" window does, and prints how long each phase took, the
// GUI thread's longest stall and the memory above idle. bench/write_speed.sh
// runs it on a loop device beside dd, xz and sha256sum.
//
//   korvela_bench_write IMAGE DEVICE [--xz-threads N] [--xz-memory-mib N] [--block-mib N]
//
// The device is opened here as udisksd would open it (O_RDWR|O_EXCL|O_DIRECT|
// O_CLOEXEC), without a bus: what is measured is the job, not D-Bus.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <giomm/init.h>
#include <glibmm/main.h>

#include "direct_drive_access.h"
#include "media/drive_access.h"
#include "media/drive_monitor.h"
#include "media/write_job.h"

namespace media = korvela::media;
using Clock = std::chrono::steady_clock;

namespace {

using korvela::bench::DirectAccess;

class OneDrive : public media::DriveMonitor {
 public:
  explicit OneDrive(media::Drive drive) : drive_(std::move(drive)) {}
  std::vector<media::Drive> Drives() const override { return {drive_}; }
  std::optional<media::Drive> Find(const std::string&) const override { return drive_; }
  sigc::signal<void()>& signal_changed() override { return changed_; }
  std::string Problem() const override { return {}; }
  void ExcludeDrivesHolding(const std::vector<std::filesystem::path>&) override {}

 private:
  media::Drive drive_;
  sigc::signal<void()> changed_;
};

std::uint64_t ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr, "usage: %s IMAGE DEVICE [--xz-threads N] [--xz-memory-mib N] [--block-mib N] [--verified-sha256 HEX]\n",
        argv[0]);
    return 2;
  }
  media::WriteOptions options;
  std::string verified_sha256;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    // The image's SHA-256 as a verified download brings it: the job then
    // compares what it wrote (raw) or the packed file (as it is unpacked).
    if (name == "--verified-sha256") {
      verified_sha256 = argv[i + 1];
      continue;
    }
    const unsigned long value = std::stoul(argv[i + 1]);
    if (name == "--xz-threads") options.reader.xz_threads = static_cast<unsigned>(value);
    if (name == "--xz-memory-mib") options.reader.xz_memory_limit = value * 1024 * 1024;
    if (name == "--block-mib") options.block_size = value * 1024 * 1024;
  }
  Gio::init();
  auto loop = Glib::MainLoop::create();

  media::Drive drive;
  drive.object_path = "/bench/drive";
  drive.block_object_path = "/bench/block";
  drive.vendor = "Loop";
  drive.model = argv[2];
  drive.size = UINT64_MAX / 2;  // the device's own size decides
  drive.media_available = true;
  // The job checks that what it opened is the device it was given.
  struct stat device_status {};
  if (::stat(argv[2], &device_status) == 0) drive.device_number = device_status.st_rdev;
  DirectAccess access(argv[2]);
  OneDrive monitor(drive);

  // The GUI thread's ticks: a 5 ms timeout at high priority, as the
  // benchmarks of the window measure it.
  Clock::time_point last_tick = Clock::now();
  double longest_stall_ms = 0;
  bool measuring = false;
  Glib::signal_timeout().connect(
      [&] {
        const auto now = Clock::now();
        if (measuring) longest_stall_ms = std::max(longest_stall_ms, Seconds(last_tick, now) * 1000);
        last_tick = now;
        return true;
      },
      5, Glib::PRIORITY_HIGH);

  // Memory: the resident set, sampled off the GUI thread.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak_kib{0};
  std::uint64_t idle_kib = 0;

  std::map<media::WritePhase, Clock::time_point> entered;
  std::optional<media::WriteEnd> end;
  Clock::time_point start;
  Clock::time_point finish;
  media::WriteJob job(media::WriteSource(argv[1], verified_sha256), drive, access, monitor, options);
  job.signal_progress().connect(
      [&](const media::WriteProgress& progress) { entered.try_emplace(progress.phase, Clock::now()); });
  job.signal_end().connect([&](const media::WriteEnd& result) {
    finish = Clock::now();
    measuring = false;
    end = result;
    loop->quit();
  });
  std::jthread sampler;
  Glib::signal_timeout().connect_once(
      [&] {
        idle_kib = ResidentKib();
        peak_kib = idle_kib;
        sampler = std::jthread([&] {
          while (sampling) {
            peak_kib = std::max<std::uint64_t>(peak_kib, ResidentKib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        start = Clock::now();
        last_tick = start;
        measuring = true;
        job.Start();
      },
      300);
  loop->run();
  sampling = false;
  sampler = {};
  if (!end || end->outcome != media::WriteOutcome::Written) {
    std::fprintf(stderr, "the write failed: %s\n", end ? end->message.c_str() : "no end");
    return 1;
  }
  using media::WritePhase;
  const double writing = Seconds(entered[WritePhase::Writing], entered[WritePhase::Finishing]);
  const double finishing = Seconds(entered[WritePhase::Finishing], entered[WritePhase::Verifying]);
  const double verifying = Seconds(entered[WritePhase::Verifying], entered[WritePhase::Closing]);
  std::printf(
      "bytes=%llu total_s=%.3f open_s=%.3f writing_s=%.3f finishing_s=%.3f verifying_s=%.3f "
      "longest_stall_ms=%.1f idle_rss_mib=%.1f peak_above_idle_mib=%.1f\n",
      static_cast<unsigned long long>(end->bytes_written), Seconds(start, finish),
      Seconds(start, entered[WritePhase::Writing]), writing, finishing, verifying, longest_stall_ms,
      static_cast<double>(idle_kib) / 1024, static_cast<double>(peak_kib.load() - idle_kib) / 1024);
  return 0;
}
