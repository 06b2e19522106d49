#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvela::test {

// A loop device over a file, made with losetup and detached when the object
// goes. Create() says why when none can be made (not root, no loop driver),
// so that the tests that need one can skip with that reason.
class LoopDevice {
 public:
  static std::optional<LoopDevice> Create(const std::filesystem::path& file, std::string* why);
  LoopDevice(LoopDevice&& other) noexcept;
  LoopDevice& operator=(LoopDevice&&) = delete;
  ~LoopDevice();

  const std::string& path() const { return path_; }
  // blockdev --setro: opens still work, the first write fails with EPERM.
  // The flag outlives the loop device's file, so it is cleared again before
  // the device is detached.
  bool SetReadOnly();

 private:
  explicit LoopDevice(std::string path) : path_(std::move(path)) {}
  bool SetReadOnlyFlag(bool read_only) const;
  std::string path_;
  bool read_only_ = false;
};

// A tmpfs of `bytes` mounted on `folder` and unmounted when the object goes:
// a file on it that is larger than the tmpfs runs out of space part way.
class SmallTmpfs {
 public:
  static std::optional<SmallTmpfs> Mount(const std::filesystem::path& folder, std::uint64_t bytes, std::string* why);
  SmallTmpfs(SmallTmpfs&& other) noexcept;
  SmallTmpfs& operator=(SmallTmpfs&&) = delete;
  ~SmallTmpfs();

 private:
  explicit SmallTmpfs(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace korvela::test
