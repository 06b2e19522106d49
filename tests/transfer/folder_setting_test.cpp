// The user's choice of download folder, kept beside the executable.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transfer/download_folder_setting.h"

namespace korvela::transfer {
namespace {

namespace fs = std::filesystem;

class TransferFolderSettingTest : public ::testing::Test {
 protected:
  fs::path SettingFile() const { return exe.path() / kDownloadFolderFileName; }
  test::TempDir exe;
  test::TempDir chosen_root;
};

TEST_F(TransferFolderSettingTest, AChoiceIsKeptAcrossRunsAndNoChoiceMeansTheDefault) {
  EXPECT_EQ(ReadDownloadFolderSetting(exe.str()), std::nullopt);
  const fs::path chosen = chosen_root.path() / "Images für später";
  fs::create_directories(chosen);
  ASSERT_TRUE(WriteDownloadFolderSetting(exe.str(), chosen).ok);
  EXPECT_EQ(ReadDownloadFolderSetting(exe.str()), chosen);
  // A second choice replaces the first.
  ASSERT_TRUE(WriteDownloadFolderSetting(exe.str(), chosen_root.path()).ok);
  EXPECT_EQ(ReadDownloadFolderSetting(exe.str()), chosen_root.path());
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(exe.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kDownloadFolderFileName});
}

TEST_F(TransferFolderSettingTest, WritingKeepsTheFilesOtherSectionsAndKeys) {
  test::WriteFile(SettingFile(), "; kept\n[other]\nkey=value\n\n[Downloads]\nextra=1\nFOLDER=/old\n");
  ASSERT_TRUE(WriteDownloadFolderSetting(exe.str(), chosen_root.path()).ok);
  const std::string text = test::ReadFile(SettingFile());
  EXPECT_NE(text.find("[other]\nkey=value"), std::string::npos) << text;
  EXPECT_NE(text.find("extra=1"), std::string::npos) << text;
  EXPECT_EQ(text.find("/old"), std::string::npos) << "names compare without regard to case: " << text;
  EXPECT_EQ(ReadDownloadFolderSetting(exe.str()), chosen_root.path());
}

TEST_F(TransferFolderSettingTest, ValuesThatAreNoUsableFolderReadAsNoChoice) {
  test::WriteFile(chosen_root.path() / "a-file", "x");
  for (const std::string& value :
       {std::string(""), std::string("Downloads"), std::string("../etc"), (chosen_root.path() / "missing").string(),
        (chosen_root.path() / "a-file").string()}) {
    test::WriteFile(SettingFile(), "[downloads]\nfolder=" + value + "\n");
    EXPECT_EQ(ReadDownloadFolderSetting(exe.str()), std::nullopt) << value;
  }
}

TEST_F(TransferFolderSettingTest, AValueThatIsNotAFullPathIsNotWritten) {
  EXPECT_FALSE(WriteDownloadFolderSetting(exe.str(), "Downloads").ok);
  EXPECT_FALSE(WriteDownloadFolderSetting(exe.str(), "/tmp/two\nlines").ok);
  EXPECT_FALSE(fs::exists(SettingFile()));
}

}  // namespace
}  // namespace korvela::transfer
