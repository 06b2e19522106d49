// The window "Write to USB drive" writing one image to one block device, as
// a user drives it: the fake UDisks2 service (tests/support/fake_udisks.py)
// on a bus of its own offers the device as a USB drive and opens it for the
// write, the real drive list, drive access and write job do the rest. A
// 5 ms timer of high priority on the GUI thread notes every tick from the
// answer to the question until the end; the longest gap between two ticks is
// the longest time the window could not answer the user.
//
//   korvela_bench_write_window IMAGE DEVICE
//
// Prints one line: outcome=... seconds=... longest_stall_ms=... ticks=...
// longest_busy_ms=... (the most processor time the GUI thread used between
// two ticks: the stall without what other processes took) idle_stall_ms=...
// (the same ticks for 2 s before, the window idle)
// stall_in="the phase shown when the longest gap ended" message="..."
// bench/write_window.sh runs it on a loop device under Xvfb.

#include <sys/stat.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <gtkmm/application.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/gtk/resources.h"
#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "support/fake_udisks.h"
#include "ui/renderer_choice.h"
#include "ui/style_sheet.h"
#include "ui/write_drive_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t DeviceSize(const char* device) {
  const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END));
  ::close(fd);
  return size;
}

// The processor time the GUI thread itself has used so far.
Clock::duration ThreadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Ticks {
  Clock::time_point last{};
  Clock::duration longest{};
  // The most processor time the GUI thread spent between two ticks: the
  // gap without the time other processes held the processor.
  Clock::duration last_cpu{};
  Clock::duration longest_busy{};
  // The phase the window showed when the longest gap ended.
  std::string longest_in;
  long count = 0;
  const Gtk::Label* phase = nullptr;
};

gboolean OnTick(gpointer data) {
  auto* ticks = static_cast<Ticks*>(data);
  const auto now = Clock::now();
  const auto cpu = ThreadCpu();
  if (ticks->count++ > 0) {
    if (now - ticks->last > ticks->longest) {
      ticks->longest = now - ticks->last;
      ticks->longest_in = ticks->phase->get_text();
    }
    ticks->longest_busy = std::max(ticks->longest_busy, cpu - ticks->last_cpu);
  }
  ticks->last = now;
  ticks->last_cpu = cpu;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE DEVICE\n", argv[0]);
    return 2;
  }
  auto application =
      Gtk::Application::create("com.halvorsoft.KorvelaDownloader.Bench", Gio::Application::Flags::NON_UNIQUE);
  gtk_init();
  // The renderer the program picks for this display, before the first window.
  korvela::ui::ChooseRendererForDisplay();
  korvela::app::RegisterResources();
  korvela::ui::InstallStyleSheet();

  korvela::test::FakeUDisks fake;
  if (!fake.ok()) {
    std::fprintf(stderr, "%s\n", fake.error().c_str());
    return 77;
  }
  korvela::test::FakeUDisks::DriveSetup setup;
  setup.size = DeviceSize(argv[2]);
  setup.target = argv[2];
  // As udisksd reports it: the write checks the device it opened by it.
  struct stat device_status {};
  if (::stat(argv[2], &device_status) == 0) setup.device_number = device_status.st_rdev;
  const auto drive = fake.AddDrive(setup);

  korvela::ui::DriveServices services;
  auto monitor = std::make_shared<korvela::media::UDisksDriveMonitor>();
  monitor->Start(fake.Connect());
  services.monitor = monitor;
  services.access = std::make_shared<korvela::media::UDisksDriveAccess>(fake.Connect());
  korvela::ui::WriteDriveWindow window(nullptr, korvela::ui::ImageToWrite{argv[1]}, services, {});
  window.present();
  if (!korvela::test::RunUntil([&] { return window.ImageInfo().has_value() && window.Drives.Choose(drive.drive); },
                               20s)) {
    std::fprintf(stderr, "the drive or the image never showed\n");
    return 1;
  }
  window.WriteClicked();
  if (!window.Confirmation()) {
    std::fprintf(stderr, "Write asked nothing: %s\n", window.Status.get_text().c_str());
    return 1;
  }
  // The same ticks for two seconds before the write, with the window
  // shown and idle: what the machine itself costs (other processes taking
  // the processor), to read the write's figure against.
  Ticks idle;
  idle.phase = &window.Progress.Phase;
  const guint idle_source = g_timeout_add_full(G_PRIORITY_HIGH, 5, OnTick, &idle, nullptr);
  korvela::test::RunUntil([] { return false; }, 2s);
  g_source_remove(idle_source);

  Ticks ticks;
  ticks.phase = &window.Progress.Phase;
  g_timeout_add_full(G_PRIORITY_HIGH, 5, OnTick, &ticks, nullptr);
  const auto start = Clock::now();
  window.Confirmation()->response(korvela::ui::kEraseConfirmed);
  korvela::test::RunUntil([&] { return window.LastEnd().has_value(); }, 30min);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto& end = window.LastEnd();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "outcome=%s seconds=%.3f longest_stall_ms=%.1f longest_busy_ms=%.1f ticks=%ld idle_stall_ms=%.1f "
      "stall_in=\"%s\" message=\"%s\"\n",
      end && end->outcome == korvela::media::WriteOutcome::Written ? "written" : "failed", seconds, ms(ticks.longest),
      ms(ticks.longest_busy), ticks.count, ms(idle.longest), ticks.longest_in.c_str(),
      end ? end->message.c_str() : "none");
  window.hide();
  return end && end->outcome == korvela::media::WriteOutcome::Written ? 0 : 1;
}
