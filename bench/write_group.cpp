// Writes one image to several block devices at once with the program's
// write service, the image read and unpacked once for all of them, as the
// write window does for several drives, and prints the time to the last
// end, the GUI thread's longest stall, the memory above idle and how many
// times the image was read. bench/write_group.sh runs it on loop devices
// beside dd and sha256sum run side by side.
//
//   korvela_bench_write_group IMAGE DEVICE... [--block-mib N]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <giomm/init.h>
#include <glibmm/main.h>

#include "direct_drive_access.h"
#include "media/drive_access.h"
#include "media/drive_monitor.h"
#include "media/write_service.h"

namespace media = korvela::media;
using Clock = std::chrono::steady_clock;

namespace {

using korvela::bench::DirectAccess;

class BenchDrives : public media::DriveMonitor {
 public:
  explicit BenchDrives(std::vector<media::Drive> drives) : drives_(std::move(drives)) {}
  std::vector<media::Drive> Drives() const override { return drives_; }
  std::optional<media::Drive> Find(const std::string& path) const override {
    for (const media::Drive& drive : drives_)
      if (drive.object_path == path) return drive;
    return std::nullopt;
  }
  sigc::signal<void()>& signal_changed() override { return changed_; }
  std::string Problem() const override { return {}; }
  void ExcludeDrivesHolding(const std::vector<std::filesystem::path>&) override {}

 private:
  std::vector<media::Drive> drives_;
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

// What this process has read through read(2) and its kin.
std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> devices;
  media::WriteOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--block-mib" && i + 1 < argc) {
      options.block_size = std::stoul(argv[++i]) * 1024 * 1024;
    } else {
      devices.push_back(arg);
    }
  }
  if (argc < 3 || devices.empty()) {
    std::fprintf(stderr, "usage: %s IMAGE DEVICE... [--block-mib N]\n", argv[0]);
    return 2;
  }
  Gio::init();
  auto loop = Glib::MainLoop::create();

  std::vector<media::Drive> drives;
  std::vector<std::shared_ptr<media::DriveAccess>> accesses;
  for (std::size_t index = 0; index < devices.size(); ++index) {
    media::Drive drive;
    drive.object_path = "/bench/drive" + std::to_string(index);
    drive.block_object_path = "/bench/block" + std::to_string(index);
    drive.vendor = "Loop";
    drive.model = devices[index];
    drive.size = UINT64_MAX / 2;  // the device's own size decides
    drive.media_available = true;
    struct stat device_status {};
    if (::stat(devices[index].c_str(), &device_status) == 0) drive.device_number = device_status.st_rdev;
    drives.push_back(drive);
  }
  auto monitor = std::make_shared<BenchDrives>(drives);
  std::size_t next_access = 0;
  media::WriteService service([](std::function<void()> task) {
    Glib::MainContext::get_default()->signal_idle().connect_once(std::move(task));
  });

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

  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak_kib{0};
  std::uint64_t idle_kib = 0;
  std::uint64_t read_before = 0;
  std::vector<std::optional<media::WriteEnd>> ends(drives.size());
  Clock::time_point start;
  Clock::time_point finish;
  auto jobs = service.PrepareGroup(
      media::WriteSource(argv[1]), drives, [&] { return std::make_shared<DirectAccess>(devices[next_access++]); },
      monitor, options);
  if (jobs.empty()) {
    std::fprintf(stderr, "at most %zu drives at once\n", media::WriteService::kMostDrives);
    return 2;
  }
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    jobs[index]->signal_end().connect([&, index](const media::WriteEnd& result) {
      ends[index] = result;
      if (std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end.has_value(); })) {
        finish = Clock::now();
        measuring = false;
        loop->quit();
      }
    });
  }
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
        read_before = BytesRead();
        start = Clock::now();
        last_tick = start;
        measuring = true;
        for (const auto& job : jobs) service.Start(job);
      },
      300);
  loop->run();
  sampling = false;
  sampler = {};
  const std::uint64_t read = BytesRead() - read_before;
  std::uint64_t written = 0;
  for (const auto& end : ends) {
    if (!end || end->outcome != media::WriteOutcome::Written) {
      std::fprintf(stderr, "a write failed: %s\n", end ? end->message.c_str() : "no end");
      return 1;
    }
    written += end->bytes_written;
  }
  // Every drive reads back what it wrote; the rest is the image itself.
  struct stat image_status {};
  ::stat(argv[1], &image_status);
  const double image_reads = image_status.st_size > 0 ? static_cast<double>(read > written ? read - written : 0) /
                                                            static_cast<double>(image_status.st_size)
                                                      : 0;
  std::printf(
      "drives=%zu bytes=%llu total_s=%.3f longest_stall_ms=%.1f idle_rss_mib=%.1f peak_above_idle_mib=%.1f "
      "image_reads=%.2f\n",
      drives.size(), static_cast<unsigned long long>(ends[0]->bytes_written), Seconds(start, finish), longest_stall_ms,
      static_cast<double>(idle_kib) / 1024, static_cast<double>(peak_kib.load() - idle_kib) / 1024, image_reads);
  return 0;
}
