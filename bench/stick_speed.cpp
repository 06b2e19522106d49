// Makes a Windows installer stick from a disc image with the program's stick
// job, onto a folder standing for the mounted FAT32 partition, and prints how
// long each step took, the GUI thread's longest stall and the memory above
// idle. bench/stick_speed.sh runs it beside wimlib-imagex split and cat of
// the same files.
//
//   korvela_bench_stick DISC.iso PARTITION_FOLDER INFLIGHT_FOLDER
//
// The drive service's calls are answered at once here (the partition is the
// folder): what is measured is the job, not D-Bus or mkfs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <giomm/init.h>
#include <glibmm/main.h>

#include "media/drive_access.h"
#include "media/stick_access.h"
#include "media/windows_stick_job.h"

namespace media = korvela::media;
using Clock = std::chrono::steady_clock;

namespace {

void Later(std::function<void()> task) { Glib::signal_idle().connect_once(std::move(task)); }

class NoDriveCalls : public media::DriveAccess {
 public:
  void Unmount(const std::string&, std::function<void(media::AccessResult)> done) override {
    Later([done] { done({}); });
  }
  void OpenDevice(const std::string&, int, std::function<void(media::OpenResult)> done) override {
    Later([done] { done({{media::AccessFailure::Other, "not used"}, {}}); });
  }
  void Rescan(const std::string&, std::function<void(media::AccessResult)> done) override {
    Later([done] { done({}); });
  }
  void PowerOff(const std::string&, std::function<void(media::AccessResult)> done) override {
    Later([done] { done({}); });
  }
  void Eject(const std::string&, std::function<void(media::AccessResult)> done) override {
    Later([done] { done({}); });
  }
  void Cancel() override {}
};

class FolderStick : public media::StickAccess {
 public:
  explicit FolderStick(std::string folder) : folder_(std::move(folder)) {}
  void FormatGpt(const std::string&, std::function<void(media::AccessResult)> done) override {
    Later([done] { done({}); });
  }
  void CreateFatPartition(const std::string&, const std::string&,
                          std::function<void(media::AccessResult, std::string)> done) override {
    Later([done] { done({}, "/bench/partition"); });
  }
  void Mount(const std::string&, std::function<void(media::AccessResult, std::string)> done) override {
    Later([done, folder = folder_] { done({}, folder); });
  }
  void Cancel() override {}

 private:
  std::string folder_;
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DISC.iso PARTITION_FOLDER INFLIGHT_FOLDER\n", argv[0]);
    return 2;
  }
  Gio::init();
  auto loop = Glib::MainLoop::create();
  media::Drive drive;
  drive.object_path = "/bench/drive";
  drive.block_object_path = "/bench/block";
  drive.size = UINT64_MAX / 4;
  drive.can_power_off = true;
  drive.media_available = true;
  NoDriveCalls access;
  FolderStick stick(argv[2]);
  media::WindowsStickOptions options;
  options.inflight_folder = argv[3];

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
  const std::uint64_t idle_kib = ResidentKib();
  std::atomic<std::uint64_t> peak_kib = idle_kib;
  std::atomic<bool> sampling = true;
  std::thread sampler([&] {
    while (sampling) {
      peak_kib = std::max<std::uint64_t>(peak_kib, ResidentKib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  media::WindowsStickJob job(argv[1], drive, access, stick, options,
                             [](std::function<void()> task) { Glib::signal_idle().connect_once(std::move(task)); });
  std::map<media::WritePhase, Clock::time_point> entered;
  media::WritePhase last = media::WritePhase::Checking;
  job.signal_progress().connect([&](const media::WriteProgress& progress) {
    if (progress.phase != last || entered.empty()) {
      entered[progress.phase] = Clock::now();
      last = progress.phase;
    }
  });
  media::WriteEnd end;
  job.signal_end().connect([&](const media::WriteEnd& news) {
    end = news;
    loop->quit();
  });
  const auto start = Clock::now();
  Glib::signal_idle().connect_once([&] {
    measuring = true;
    last_tick = Clock::now();
    job.Start();
  });
  loop->run();
  const auto finish = Clock::now();
  sampling = false;
  sampler.join();
  if (end.outcome != media::WriteOutcome::Written) {
    std::fprintf(stderr, "failed: %s\n", end.message.c_str());
    return 1;
  }
  const auto at = [&](media::WritePhase phase) { return entered.count(phase) ? Seconds(start, entered[phase]) : -1.0; };
  std::printf(
      "total_s=%.2f copy_from_s=%.2f split_from_s=%.2f read_back_from_s=%.2f longest_stall_ms=%.1f "
      "idle_rss_mib=%.1f peak_above_idle_mib=%.1f\n",
      Seconds(start, finish), at(media::WritePhase::CopyingFiles), at(media::WritePhase::SplittingWim),
      at(media::WritePhase::ReadingBack), longest_stall_ms, static_cast<double>(idle_kib) / 1024,
      static_cast<double>(peak_kib.load() - idle_kib) / 1024);
  return 0;
}
