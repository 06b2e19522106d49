#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace korvela::downloads {

// The folder inside the download folder where unfinished downloads are
// written. Download folders may be shared or group-writable; inside this
// folder, which only the user may enter, nobody else can plant a name (a
// symlink to a file elsewhere, say) that a running download would then
// write through. Unfinished downloads stay here across restarts so they can
// be found again.
inline constexpr const char* kInFlightFolderName = ".korvela-partial";

// Which file a name stood for when the program created it, so that only that
// file is ever removed again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class InFlightFolder {
 public:
  // Opens the private folder inside download_folder, creating both when
  // needed. It must be a real folder (not a symlink) owned by the user; one
  // that others may enter is closed to them again. Null, with the reason in
  // error, when that cannot be had. Call it again for every download: the
  // check holds for the folder as it is now.
  static std::unique_ptr<InFlightFolder> Open(const std::filesystem::path& download_folder, std::string& error);

  const std::filesystem::path& DownloadFolder() const { return download_folder_; }
  const std::filesystem::path& Path() const { return path_; }
  // Which folder this is, whatever path led to it: two paths name the same
  // folder (through a symlink, say) exactly when their identities are equal.
  const FileIdentity& Identity() const { return identity_; }

  // Creates a new, empty file of that name for writing. It never opens a
  // file that exists already, nor follows a symlink.
  core::UniqueFd Create(const std::string& name, FileIdentity& identity, std::string& error) const;
  // Opens an existing regular file of that name for reading and writing;
  // a symlink is refused.
  core::UniqueFd OpenExisting(const std::string& name, FileIdentity& identity, std::string& error) const;
  // What the name stands for now, when it is a regular file.
  std::optional<FileIdentity> Identify(const std::string& name) const;
  // Whether a download holds the file of that name (see LockOwnership),
  // in this program or in another one; false when there is no such file.
  bool IsLocked(const std::string& name) const;
  // Removes the name only while it still stands for the file identified.
  bool RemoveIfSame(const std::string& name, const FileIdentity& identity) const;
  // Gives the file `from` the name `to` inside this folder, replacing what
  // `to` named: how a small file written under a temporary name takes the
  // place of its old version in one step.
  bool Replace(const std::string& from, const std::string& to, std::string& error) const;
  // Moves the file into the download folder as safe_name or, when a file of
  // that name exists, the first free "name (1).ext", "name (2).ext", ...;
  // an existing file is never replaced. The path it got, or nothing with
  // the reason in error.
  std::optional<std::filesystem::path> MoveIntoPlace(const std::string& name, const std::string& safe_name,
                                                     std::string& error) const;

 private:
  InFlightFolder(std::filesystem::path download_folder, core::UniqueFd folder_fd, core::UniqueFd private_fd,
                 FileIdentity identity);

  std::filesystem::path download_folder_;
  std::filesystem::path path_;
  FileIdentity identity_;
  core::UniqueFd folder_fd_;
  core::UniqueFd private_fd_;
};

// Marks the file open on `fd` as owned by one download for as long as that
// descriptor stays open (an flock, which is released when the descriptor is
// closed, also when the program is killed): another download, in this
// program or in a second window of it, then leaves the file alone. False
// when someone else owns it; true where the file system has no such locks.
bool LockOwnership(int fd);

}  // namespace korvela::downloads
