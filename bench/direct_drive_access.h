#pragma once

// The drive calls of the write benches: the device is opened by the bench
// itself (a loop device it made), every other call answers at once.

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <glibmm/main.h>

#include "core/unique_fd.h"
#include "media/drive_access.h"

namespace korvela::bench {

class DirectAccess : public korvela::media::DriveAccess {
 public:
  explicit DirectAccess(std::string device) : device_(std::move(device)) {}
  void Unmount(const std::string&, std::function<void(korvela::media::AccessResult)> done) override { Later(done); }
  void OpenDevice(const std::string&, int flags, std::function<void(korvela::media::OpenResult)> done) override {
    const int fd = ::open(device_.c_str(), O_RDWR | flags);
    Glib::signal_idle().connect_once([fd, done, error = errno] {
      if (fd < 0) return done({{korvela::media::AccessFailure::Other, std::strerror(error)}, {}});
      done({{}, core::UniqueFd(fd)});
    });
  }
  void Rescan(const std::string&, std::function<void(korvela::media::AccessResult)> done) override { Later(done); }
  void PowerOff(const std::string&, std::function<void(korvela::media::AccessResult)> done) override { Later(done); }
  void Eject(const std::string&, std::function<void(korvela::media::AccessResult)> done) override { Later(done); }
  void Cancel() override {}

 private:
  static void Later(std::function<void(korvela::media::AccessResult)> done) {
    Glib::signal_idle().connect_once([done] { done({}); });
  }
  std::string device_;
};

}  // namespace korvela::bench
