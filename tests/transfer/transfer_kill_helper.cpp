// Runs one download of ours and never ends by itself: the test that starts
// it kills it mid-transfer, as a crash or a power cut would end the program.
//
//   korvela_transfer_kill_helper URL DOWNLOAD_FOLDER [CA_FILE [MIN_REMAINING [CONNECTIONS]]]
//
// CA_FILE: the authority of an HTTPS test server; MIN_REMAINING: the split
// between connections scaled down to a small file (bytes); CONNECTIONS: the
// most connections to one host.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "downloads/downloads.h"
#include "transfer/transfer_manager.h"

int main(int argc, char** argv) {
  using namespace korvela;
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr, "usage: %s URL DOWNLOAD_FOLDER [CA_FILE [MIN_REMAINING [CONNECTIONS]]]\n", argv[0]);
    return 2;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  downloads::DownloadList list(argv[2]);
  transfer::TransferOptions options;
  if (argc > 3) options.ca_file = argv[3];
  if (argc > 4) {
    options.split.min_remaining = std::stoull(argv[4]);
    options.split.min_split = options.split.min_remaining / 4;
  }
  if (argc > 5) options.split.connections_per_host = std::stoi(argv[5]);
  transfer::TransferManager manager(
      list,
      [&](std::function<void()> task) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        changed.notify_all();
      },
      options);
  manager.Start({argv[1], "", "image.iso", {}, {}}, nullptr);
  for (;;) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !tasks.empty(); });
    auto task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    task();
  }
}
