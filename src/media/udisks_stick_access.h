#pragma once

#include <memory>

#include <giomm/dbusconnection.h>

#include "media/stick_access.h"

namespace korvela::media {

// StickAccess through UDisks2 on the system bus (or on `connection`: tests).
class UDisksStickAccess : public StickAccess {
 public:
  explicit UDisksStickAccess(Glib::RefPtr<Gio::DBus::Connection> connection = {});
  ~UDisksStickAccess() override;
  UDisksStickAccess(const UDisksStickAccess&) = delete;
  UDisksStickAccess& operator=(const UDisksStickAccess&) = delete;

  void FormatGpt(const std::string& block_object_path, std::function<void(AccessResult)> done) override;
  void CreateFatPartition(const std::string& block_object_path, const std::string& label,
                          std::function<void(AccessResult, std::string)> done) override;
  void Mount(const std::string& block_object_path, std::function<void(AccessResult, std::string)> done) override;
  void Cancel() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvela::media
