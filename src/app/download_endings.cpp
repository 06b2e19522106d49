#include "app/download_endings.h"

#include <algorithm>
#include <utility>

namespace korvela::app {
namespace {

std::string VerdictText(const downloads::ChecksumCheck& check) {
  switch (check.verdict) {
    case downloads::ChecksumVerdict::Verified:
      return check.algorithm + " verified";
    case downloads::ChecksumVerdict::Mismatch:
      return check.algorithm + " does not match";
    case downloads::ChecksumVerdict::NotFound:
      return "no published checksum was found";
    case downloads::ChecksumVerdict::Unavailable:
      return "the file could not be checked";
    case downloads::ChecksumVerdict::Pending:
      break;
  }
  return {};
}

bool HasEnded(downloads::DownloadStage stage) {
  return stage == downloads::DownloadStage::Done || stage == downloads::DownloadStage::Failed;
}

}  // namespace

std::optional<DownloadEnding> EndingOf(const downloads::DownloadItem& item) {
  const std::string name = item.FileName().empty() ? item.SourceUri() : item.FileName();
  switch (item.Stage()) {
    case downloads::DownloadStage::Done:
      return DownloadEnding{item.Id(), "Download finished", name + ": " + VerdictText(item.Checksum())};
    case downloads::DownloadStage::Failed:
      return DownloadEnding{item.Id(), "Download failed",
                            item.FailureReason().empty() ? name : name + ": " + item.FailureReason()};
    default:
      return std::nullopt;
  }
}

DownloadEndings::DownloadEndings(downloads::DownloadList& list, std::function<void(const DownloadEnding&)> report)
    : report_(std::move(report)) {
  for (const auto& item : list.Items()) ended_[item->Id()] = HasEnded(item->Stage());
  // A download listed as it ends (one that could not start) has ended in
  // this run as much as one that ran first.
  added_ = list.signal_added().connect([this](const std::shared_ptr<downloads::DownloadItem>& item) {
    ended_[item->Id()] = false;
    Seen(*item);
  });
  changed_ =
      list.signal_changed().connect([this](const std::shared_ptr<downloads::DownloadItem>& item) { Seen(*item); });
}

DownloadEndings::~DownloadEndings() {
  added_.disconnect();
  changed_.disconnect();
}

void DownloadEndings::Seen(const downloads::DownloadItem& item) {
  const bool ended = HasEnded(item.Stage());
  bool& known = ended_[item.Id()];
  const bool was_ended = known;
  known = ended;
  if (!ended || was_ended) return;
  if (auto ending = EndingOf(item)) report_(*ending);
}

DownloadSuspendGuard::DownloadSuspendGuard(downloads::DownloadList& list, Inhibit inhibit)
    : list_(list), inhibit_(std::move(inhibit)) {
  added_ = list.signal_added().connect([this](const std::shared_ptr<downloads::DownloadItem>&) { Update(); });
  changed_ = list.signal_changed().connect([this](const std::shared_ptr<downloads::DownloadItem>&) { Update(); });
  Update();
}

DownloadSuspendGuard::~DownloadSuspendGuard() {
  added_.disconnect();
  changed_.disconnect();
  if (release_) std::exchange(release_, {})();
}

void DownloadSuspendGuard::Update() {
  const auto& items = list_.Items();
  const bool running = std::any_of(items.begin(), items.end(),
                                   [](const auto& item) { return item->State() == downloads::DownloadState::Running; });
  if (running && !release_) {
    release_ = inhibit_();
    // An inhibitor that could not be taken is asked for again at the next
    // change, not held as if it were.
  } else if (!running && release_) {
    std::exchange(release_, {})();
  }
}

}  // namespace korvela::app
