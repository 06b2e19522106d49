#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "downloads/page_snapshot.h"

namespace korvela::browser {

// A download that the engine fetches itself, as the engine sees it: what it
// asks of the program (where the file goes, how long to wait) and what it
// reports. The program keeps the download's row; the engine never touches
// the model, only this.
class EngineDownload {
 public:
  virtual ~EngineDownload() = default;

  // The download folder, a safe and free target in it for the suggested
  // name (held for this download until released), and the limits.
  virtual std::filesystem::path Folder() const = 0;
  virtual std::filesystem::path ReserveTarget(const std::string& suggested_name) = 0;
  virtual void ReleaseTarget(const std::filesystem::path& target) = 0;
  virtual std::chrono::milliseconds StallTimeout() const = 0;
  virtual std::uint64_t UnannouncedLimit() const = 0;

  // The engine runs it; `cancel` stops it (empty once it can no longer be
  // stopped).
  virtual void Started(std::function<void()> cancel) = 0;
  virtual void SetCancel(std::function<void()> cancel) = 0;
  // Where it goes: the target, the name the server gave, the address after
  // redirects and the file written until it is complete; told at once.
  virtual void Destination(const std::filesystem::path& target, const std::string& suggested_name,
                           const std::string& response_uri, const std::filesystem::path& writing_path) = 0;
  virtual void PageRead(downloads::PageSnapshot page) = 0;
  // Whether the size is known (announced, or the download done).
  virtual bool SizeKnown() const = 0;
  // More data arrived, with the size the server announced if it did; gives
  // the bytes received so far.
  virtual std::uint64_t Received(std::uint64_t bytes, std::optional<std::uint64_t> announced) = 0;
  virtual void Completed(const std::filesystem::path& file) = 0;
  virtual void Failed(const std::string& reason) = 0;
  virtual void Cancelled() = 0;
};

// Where the engine lists a download that it starts without being handed
// one: what the program let it start now, or what a page built itself.
class EngineDownloads {
 public:
  virtual ~EngineDownloads() = default;
  // A new row, listed under `source` (the address its navigation set out for).
  virtual std::shared_ptr<EngineDownload> Listed(const std::string& source) = 0;
};

}  // namespace korvela::browser
