// The program exactly as shipped, with its first page and its update file at
// a loopback server in this process, set up for one of the README's
// screenshots (tools/screenshots.sh takes them):
//
//   korvela_screenshot_stage main        the Linux Mint page, as after start-up
//   korvela_screenshot_stage downloads   that page starts two downloads: a long
//                                        one that keeps running and a short
//                                        one that finishes once allowed
//   korvela_screenshot_stage offline     the Linux Mint page at its real
//                                        address, on a machine without a
//                                        network (the script takes it away)
//
// Nothing leaves the machine: every address the program opens by itself
// points at the server. The page starts the short download from a timer,
// without a click, so the program asks first; the script answers "Allow"
// from the keyboard, as a user would. The stage reports on its standard
// output when it has served the page ("served /download.php"), when the
// short download is asked for ("asked for /files/debian-12-netinst.iso")
// and when all of it has gone ("sent /files/debian-12-netinst.iso"), so that
// the script knows when the windows show what it wants.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/gtk/application.h"
#include "support/loopback_server.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMegabyte = 1000 * 1000;

const char* const kMainPage = R"(<!DOCTYPE html>
<html><head><title>Download Linux Mint</title></head>
<body style="font-family: sans-serif; margin: 32px;">
<h1>Download Linux Mint</h1>
<p>A page served from a loopback server for this screenshot.</p>
<ul><li><a href="#">Cinnamon Edition</a></li><li><a href="#">MATE Edition</a></li>
<li><a href="#">Xfce Edition</a></li></ul>
</body></html>)";

// The long download first, so that it heads the list; the short one a moment
// later, so that the order does not depend on which request is answered first.
const char* const kDownloadsPage = R"(<!DOCTYPE html>
<html><head><title>Download Linux Mint</title></head>
<body style="font-family: sans-serif; margin: 32px;">
<h1>Download Linux Mint</h1>
<p>A page served from a loopback server for this screenshot.</p>
<iframe style="display: none" src="/files/ubuntu-24.04-desktop-amd64.iso"></iframe>
<script>
setTimeout(function () {
  var frame = document.createElement("iframe");
  frame.style.display = "none";
  frame.src = "/files/debian-12-netinst.iso";
  document.body.appendChild(frame);
}, 1500);
</script>
</body></html>)";

void Report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc == 2 ? argv[1] : "";
  if (scene != "main" && scene != "downloads" && scene != "offline") {
    std::fprintf(stderr, "usage: %s main|downloads|offline\n", argv[0]);
    return 2;
  }
  if (scene == "offline") return korvela::app::Run(korvela::app::RunOptions{});

  std::atomic<bool> stopping{false};
  const std::string filler(256 * 1024, '\x5a');
  korvela::test::LoopbackServer server;
  server.Http().Get("/download.php", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(scene == "main" ? kMainPage : kDownloadsPage, "text/html");
    Report("served /download.php");
  });
  // A finished download: all of it at once.
  constexpr std::size_t kShortSize = 8 * kMegabyte + 400 * 1000;
  server.Http().Get("/files/debian-12-netinst.iso", [&](const httplib::Request&, httplib::Response& response) {
    Report("asked for /files/debian-12-netinst.iso");
    response.set_content_provider(kShortSize, "application/x-iso9660-image",
                                  [&](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                    if (stopping) return false;
                                    sink.write(filler.data(), std::min(length, filler.size()));
                                    if (length <= filler.size()) Report("sent /files/debian-12-netinst.iso");
                                    return true;
                                  });
  });
  // A running download: a quick start, then a steady trickle that lasts
  // longer than any screenshot takes.
  server.Http().Get("/files/ubuntu-24.04-desktop-amd64.iso", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(629 * kMegabyte + 100 * 1000, "application/x-iso9660-image",
                                  [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    if (stopping) return false;
                                    if (offset >= 40 * kMegabyte) std::this_thread::sleep_for(50ms);
                                    sink.write(filler.data(), std::min(length, filler.size()));
                                    return true;
                                  });
  });
  server.Start();

  korvela::app::RunOptions options;
  options.origins.linuxmint = server.Origin();
  options.origins.update = server.Origin();
  const int code = korvela::app::Run(options);
  stopping = true;
  server.Stop();
  return code;
}
