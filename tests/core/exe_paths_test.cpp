#include "core/exe_paths.h"

#include <gtest/gtest.h>

namespace korvela::core {
namespace {

struct PathCase {
  const char* label;
  const char* executable;
  const char* folder;
  const char* folder_with_separator;
  const char* data_folder;
};

class ExePathsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ExePathsTest, FoldersBesideTheExecutable) {
  const auto& c = GetParam();
  EXPECT_EQ(FolderOf(c.executable), c.folder);
  EXPECT_EQ(FolderWithSeparator(c.executable), c.folder_with_separator);
  EXPECT_EQ(BrowserDataFolder(c.executable), c.data_folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExePathsTest,
                         ::testing::Values(PathCase{"Ordinary", "/opt/korvela/korvela-downloader", "/opt/korvela",
                                                    "/opt/korvela/", "/opt/korvela/CustomCache"},
                                           // The root keeps its separator, so two follow each other.
                                           PathCase{"Root", "/korvela-downloader", "/", "/", "//CustomCache"},
                                           PathCase{"Spaces", "/home/ana/Mis Programas/k/korvela-downloader",
                                                    "/home/ana/Mis Programas/k", "/home/ana/Mis Programas/k/",
                                                    "/home/ana/Mis Programas/k/CustomCache"}),
                         [](const ::testing::TestParamInfo<PathCase>& param_info) { return param_info.param.label; });

TEST(ExecutablePathProblem, OnlyAnAbsolutePathLetsTheProgramStart) {
  EXPECT_EQ(ExecutablePathProblem("/opt/korvela/korvela-downloader"), "");
  // An unreadable /proc/self/exe gives an empty path, whose folder would be
  // "." : the current folder.
  for (const char* unusable : {"", "korvela-downloader", "./korvela-downloader"}) {
    const auto problem = ExecutablePathProblem(unusable);
    EXPECT_NE(problem.find("/proc/self/exe could not be read"), std::string::npos) << unusable;
  }
  EXPECT_EQ(FolderOf(""), ".") << "which is why the path is checked first";
}

TEST(ExecutablePath, NamesTheRunningTestProgram) {
  const auto path = ExecutablePath();
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "korvela_core_tests");
}

}  // namespace
}  // namespace korvela::core
