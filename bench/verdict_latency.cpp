// How long after a large download completes its checksum verdict is shown.
// The real engine downloads an image of SIZE MiB from a loopback HTTP server,
// started from a page that shows the image's SHA-256 (so the lookup needs no
// network and only the hashing decides); the program's own window, download
// list and checker do the rest. It prints the download's duration and rate,
// how much of the file was hashed while it arrived, and the time from the
// moment the item turned "Completed" to the moment it got its verdict.
//
// Run it under Xvfb and a D-Bus session with the engine module beside it
// (bench/hash_speed.sh --verdict does).

#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "app/download_service.h"
#include "app/gtk/main_window_wiring.h"
#include "app/gtk/resources.h"
#include "browser/gtk/engine_loader.h"
#include "ui/main_window.h"
#include "toolkit/gui_thread.h"
#include "ui/style_sheet.h"
#include "verify/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 1024 * 1024;

class Desktop final : public korvela::core::Desktop {
 public:
  bool OpenUri(const std::string&) override { return true; }
  void ShowMessage(const std::string&) override {}
};

class NoPrompt final : public korvela::browser::RuntimeMissingPrompt {
 public:
  void ShowRuntimeMissingMessage() override {}
  bool OpenRuntimePage(const std::string&) override { return false; }
};

bool SpinUntil(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  auto context = Glib::MainContext::get_default();
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    if (!context->iteration(false)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SIZE_MIB WORK_FOLDER\n", argv[0]);
    return 2;
  }
  const std::size_t blocks = std::stoul(argv[1]);
  const std::filesystem::path work = argv[2];
  const std::uint64_t size = blocks * kBlock;

  // The image: one random mebibyte over and over, its digest known before.
  std::string block(kBlock, '\0');
  std::mt19937 generator(7);
  for (auto& byte : block) byte = static_cast<char>(generator() & 0xFF);
  korvela::verify::Sha256 digest;
  for (std::size_t i = 0; i < blocks; ++i) digest.Update(block);
  const std::string sha256 = digest.FinishHex();

  httplib::Server server;
  server.Get("/download.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>first</body></html>", "text/html");
  });
  server.Get("/vendor/download.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body><a href='/pub/image.iso'>image.iso</a> SHA-256: <code>" + sha256 + "</code></body></html>",
        "text/html");
  });
  server.Get("/pub/image.iso", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const std::size_t in_block = offset % kBlock;
                               const std::size_t n = std::min(length, kBlock - in_block);
                               return sink.write(block.data() + in_block, n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  static auto keeper =
      Gtk::Application::create("com.halvorsoft.KorvelaDownloader.Bench", Gio::Application::Flags::NON_UNIQUE);
  gtk_init();
  korvela::app::RegisterResources();
  korvela::ui::InstallStyleSheet();

  const auto self = std::filesystem::canonical("/proc/self/exe").parent_path();
  korvela::browser::EngineLoader loader(
      korvela::browser::EngineLoaderConfig{self.string(), (work / "CustomCache").string(), "https://runtime.invalid/",
                                           "https://runtime.invalid/#d", nullptr});
  NoPrompt prompt;
  loader.Start(prompt);
  if (!loader.Initialized()) {
    std::fprintf(stderr, "engine: %s\n", loader.ErrorText().c_str());
    return 1;
  }
  Desktop desktop;
  korvela::app::DownloadService::Options download_options;
  download_options.user_agent = korvela::ui::kUserAgent;
  korvela::app::DownloadService service(korvela::toolkit::GuiThreadPoster(), std::move(download_options));
  service.List().SetFolder(work / "Downloads");
  korvela::ui::MainWindowDeps deps;
  deps.loader = &loader;
  deps.browser = loader.NewBrowser(service.EngineDownloads());
  deps.desktop = &desktop;
  deps.origins.linuxmint = origin;
  auto wired = std::make_unique<korvela::app::WiredMainWindow>(std::move(deps), service);
  auto* window = &wired->Window();
  window->present();
  auto& browser = window->Browser();
  int completions = 0;
  window->StatusPanel0.property_label().signal_changed().connect([&] {
    if (std::string(window->StatusPanel0.get_text()) == "Navigation completed. HTTP Status code: 200") ++completions;
  });
  if (!SpinUntil([&] { return completions >= 1; }, std::chrono::seconds(30))) return 1;
  browser.Navigate(origin + "/vendor/download.html");
  if (!SpinUntil([&] { return completions >= 2; }, std::chrono::seconds(30))) return 1;

  Clock::time_point started{}, completed{}, verdict{};
  auto& list = service.List();
  list.signal_changed().connect([&](const std::shared_ptr<korvela::downloads::DownloadItem>& item) {
    const auto now = Clock::now();
    if (item->State() == korvela::downloads::DownloadState::Completed && completed == Clock::time_point{}) {
      completed = now;
    }
    if (item->Checksum().verdict != korvela::downloads::ChecksumVerdict::Pending && verdict == Clock::time_point{}) {
      verdict = now;
    }
  });
  started = Clock::now();
  browser.Navigate(origin + "/pub/image.iso");
  const bool done = SpinUntil([&] { return verdict != Clock::time_point{}; }, std::chrono::seconds(1800));
  server.stop();
  serving.join();
  if (!done || list.Items().empty()) {
    std::fprintf(stderr, "the download did not end with a verdict\n");
    return 1;
  }
  const auto& item = *list.Items().back();
  const double download_s = std::chrono::duration<double>(completed - started).count();
  const double verdict_ms = std::chrono::duration<double, std::milli>(verdict - completed).count();
  std::printf("size_mib=%zu download_s=%.3f rate_mib_s=%.0f verdict_after_completion_ms=%.1f verdict=%s match=%s\n",
              blocks, download_s, static_cast<double>(blocks) / download_s, verdict_ms,
              item.Checksum().verdict == korvela::downloads::ChecksumVerdict::Verified ? "verified" : "other",
              item.Sha256() == sha256 ? "yes" : "no");
  std::error_code ignored;
  std::filesystem::remove(item.TargetPath(), ignored);
  wired.reset();
  return 0;
}
