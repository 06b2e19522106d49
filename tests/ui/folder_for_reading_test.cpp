// How the downloads window names its folder: the home folder as "~", never
// a folder beside it that only starts with the same letters.

#include <gtest/gtest.h>

#include "ui/downloads_dialog.h"

namespace korvela::ui {
namespace {

struct FolderCase {
  const char* folder;
  const char* home;
  const char* shown;
};

class FolderForReadingTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderForReadingTest, NamesTheFolderAsAUserReadsIt) {
  const auto& c = GetParam();
  EXPECT_EQ(FolderForReading(c.folder, c.home), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderForReadingTest,
    ::testing::Values(FolderCase{"/home/alex/Downloads", "/home/alex", "~/Downloads"},
                      FolderCase{"/home/alex/Downloads", "/home/alex/", "~/Downloads"},
                      FolderCase{"/home/alex", "/home/alex", "~"},
                      FolderCase{"/home/alexander/Downloads", "/home/alex", "/home/alexander/Downloads"},
                      FolderCase{"/home/alex/../bob/Downloads", "/home/alex", "/home/alex/../bob/Downloads"},
                      FolderCase{"/srv/isos", "/home/alex", "/srv/isos"}, FolderCase{"/srv/isos", "/", "/srv/isos"},
                      FolderCase{"/srv/isos", "", "/srv/isos"}));

}  // namespace
}  // namespace korvela::ui
