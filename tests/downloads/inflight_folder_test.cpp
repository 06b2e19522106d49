// The private folder for unfinished downloads, against the names that
// someone else may plant in a shared download folder.

#include "downloads/inflight_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace korvela::downloads {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(InFlightFolder, IsCreatedPrivateAndClosedAgainWhenOpened) {
  test::TempDir downloads;
  std::string error;
  auto folder = InFlightFolder::Open(downloads.path() / "new" / "Downloads", error);
  ASSERT_TRUE(folder) << error;
  EXPECT_EQ(folder->Path(), downloads.path() / "new" / "Downloads" / kInFlightFolderName);
  EXPECT_EQ(ModeOf(folder->Path()), 0700u);

  chmod(folder->Path().c_str(), 0777);
  folder = InFlightFolder::Open(downloads.path() / "new" / "Downloads", error);
  ASSERT_TRUE(folder) << error;
  EXPECT_EQ(ModeOf(folder->Path()), 0700u);
}

TEST(InFlightFolder, APlantedSymlinkOrFileInItsPlaceIsRefused) {
  test::TempDir downloads, elsewhere;
  fs::create_directory_symlink(elsewhere.path(), downloads.path() / kInFlightFolderName);
  std::string error;
  EXPECT_FALSE(InFlightFolder::Open(downloads.path(), error));
  EXPECT_NE(error.find("not a folder of the program's own"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  fs::remove(downloads.path() / kInFlightFolderName);
  WriteFile(downloads.path() / kInFlightFolderName, "a file");
  error.clear();
  EXPECT_FALSE(InFlightFolder::Open(downloads.path(), error));
  EXPECT_FALSE(error.empty());
}

TEST(InFlightFolder, CreateNeverOpensAnExistingNameNorFollowsASymlink) {
  test::TempDir downloads, elsewhere;
  std::string error;
  auto folder = InFlightFolder::Open(downloads.path(), error);
  ASSERT_TRUE(folder) << error;
  const fs::path victim = elsewhere.path() / "id_ed25519";
  WriteFile(victim, "secret");
  fs::create_symlink(victim, folder->Path() / "image.iso.part");

  FileIdentity identity;
  EXPECT_FALSE(folder->Create("image.iso.part", identity, error));
  EXPECT_FALSE(folder->OpenExisting("image.iso.part", identity, error)) << "a symlink is not opened";
  EXPECT_FALSE(folder->Identify("image.iso.part"));
  EXPECT_FALSE(folder->RemoveIfSame("image.iso.part", identity));
  EXPECT_EQ(ReadFile(victim), "secret");
  EXPECT_TRUE(fs::is_symlink(folder->Path() / "image.iso.part"));
}

TEST(InFlightFolder, OnlyTheFileThatWasCreatedIsRemoved) {
  test::TempDir downloads;
  std::string error;
  auto folder = InFlightFolder::Open(downloads.path(), error);
  ASSERT_TRUE(folder) << error;
  FileIdentity ours;
  // Held open, as a running download holds its file, so that the file
  // system cannot give its number to the next file.
  const auto held = folder->Create("a.part", ours, error);
  ASSERT_TRUE(held) << error;
  // Someone puts another file under the same name.
  fs::remove(folder->Path() / "a.part");
  WriteFile(folder->Path() / "a.part", "theirs");
  EXPECT_FALSE(folder->RemoveIfSame("a.part", ours));
  EXPECT_EQ(ReadFile(folder->Path() / "a.part"), "theirs");

  FileIdentity second;
  ASSERT_TRUE(folder->Create("b.part", second, error)) << error;
  EXPECT_TRUE(folder->RemoveIfSame("b.part", second));
  EXPECT_FALSE(fs::exists(folder->Path() / "b.part"));
}

TEST(InFlightFolder, MovingIntoPlaceNeverReplacesAFileAndTakesTheNextFreeName) {
  test::TempDir downloads, elsewhere;
  std::string error;
  auto folder = InFlightFolder::Open(downloads.path(), error);
  ASSERT_TRUE(folder) << error;
  WriteFile(downloads.path() / "image.iso", "someone's file");
  const fs::path victim = elsewhere.path() / "victim";
  WriteFile(victim, "untouched");
  fs::create_symlink(victim, downloads.path() / "image (1).iso");
  WriteFile(folder->Path() / "image.iso.part", "downloaded");

  const auto placed = folder->MoveIntoPlace("image.iso.part", "image.iso", error);
  ASSERT_TRUE(placed) << error;
  EXPECT_EQ(*placed, downloads.path() / "image (2).iso");
  EXPECT_EQ(ReadFile(*placed), "downloaded");
  EXPECT_EQ(ReadFile(downloads.path() / "image.iso"), "someone's file");
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_FALSE(fs::exists(folder->Path() / "image.iso.part"));
}

}  // namespace
}  // namespace korvela::downloads
