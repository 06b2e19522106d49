#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "downloads/downloads.h"
#include "downloads/inflight_folder.h"
#include "support/loopback_server.h"
#include "support/task_queue.h"
#include "support/temp_dir.h"
#include "transfer/transfer_manager.h"

namespace korvela::transfer {

using test::TaskQueue;

// A download folder, its list and a GUI thread, with transfers that give up
// and retry quickly.
class TransferFixture : public ::testing::Test {
 protected:
  TransferFixture() {
    list.SetStallTimeout(std::chrono::milliseconds(1500));
    options.retry_waits = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
    options.give_up_after = std::chrono::seconds(5);
    options.ca_file = test::TestCertificatePath("ca");
    options.user_agent = "KorvelaTest/1.0";
    // Every row change is seen: the note and the sources it had at that
    // moment, each time one of them changes to something to say.
    list.signal_changed().connect([this](const std::shared_ptr<downloads::DownloadItem>& item) {
      for (auto [text, last] : {std::pair{&item->Note(), &last_note_}, std::pair{&item->Sources(), &last_sources_}}) {
        if (*text == *last) continue;
        *last = *text;
        if (!text->empty()) notes.push_back(*text);
      }
    });
  }

  std::unique_ptr<TransferManager> Manager() {
    return std::make_unique<TransferManager>(list, tasks.Poster(), options);
  }

  bool WaitFor(const std::shared_ptr<downloads::DownloadItem>& item, downloads::DownloadState state,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return tasks.RunUntil([&] { return item->State() == state; }, limit);
  }

  static TransferRequest Request(const std::string& address, const std::string& name = "image.iso") {
    return TransferRequest{address, "http://vendor.example/download.html", name, {}, {}};
  }

  std::filesystem::path InFlight() const { return downloads / downloads::kInFlightFolderName; }
  // The names in the in-flight folder, sorted.
  std::vector<std::string> InFlightNames() const;

  test::TempDir dir;
  std::filesystem::path downloads = dir.path() / "Downloads";
  downloads::DownloadList list{downloads};
  TaskQueue tasks;
  TransferOptions options;
  // The row's notes and sources, in the order they were shown.
  std::vector<std::string> notes;

 private:
  std::string last_note_;
  std::string last_sources_;
};

inline std::vector<std::string> TransferFixture::InFlightNames() const {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(InFlight(), error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvela::transfer
