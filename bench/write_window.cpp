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
// bench/write_window.sh runs it on a loop device under Xvfb.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <gtkmm/application.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/gtk/resources.h"
#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "support/fake_udisks.h"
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

struct Ticks {
  Clock::time_point last{};
  Clock::duration longest{};
  long count = 0;
};

gboolean OnTick(gpointer data) {
  auto* ticks = static_cast<Ticks*>(data);
  const auto now = Clock::now();
  if (ticks->count++ > 0) ticks->longest = std::max(ticks->longest, now - ticks->last);
  ticks->last = now;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE DEVICE\n", argv[0]);
    return 2;
  }
  auto application = Gtk::Application::create("com.halvorsoft.KorvelaDownloader.Bench",
                                               Gio::Application::Flags::NON_UNIQUE);
  gtk_init();
  korvela::app::RegisterResources();
  korvela::ui::InstallStyleSheet();

  korvela::test::FakeUDisks fake;
  if (!fake.ok()) {
    std::fprintf(stderr, "%s\n", fake.error().c_str());
    return 77;
  }
  korvela::test::FakeUDisks::DriveSpec spec;
  spec.size = DeviceSize(argv[2]);
  spec.target = argv[2];
  const auto drive = fake.AddDrive(spec);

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
  Ticks ticks;
  g_timeout_add_full(G_PRIORITY_HIGH, 5, OnTick, &ticks, nullptr);
  const auto start = Clock::now();
  window.Confirmation()->response(korvela::ui::kEraseConfirmed);
  korvela::test::RunUntil([&] { return window.LastEnd().has_value(); }, 30min);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto& end = window.LastEnd();
  std::printf("outcome=%s seconds=%.3f longest_stall_ms=%.1f ticks=%ld message=\"%s\"\n",
              end && end->outcome == korvela::media::WriteOutcome::Written ? "written" : "failed", seconds,
              std::chrono::duration<double, std::milli>(ticks.longest).count(), ticks.count,
              end ? end->message.c_str() : "none");
  window.hide();
  return end && end->outcome == korvela::media::WriteOutcome::Written ? 0 : 1;
}
