// The name a download gets when its file name is taken already: the counter
// goes before the extension, and a compressed archive or disk image keeps
// its two extensions together, since tools go by the pair.

#include "downloads/download_naming.h"
#include "downloads/inflight_folder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace korvela::downloads {
namespace {

struct ClashCase {
  const char* name;
  const char* second;  // the name the second download of that name gets
};
void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class NameClashTest : public ::testing::TestWithParam<ClashCase> {};

TEST_P(NameClashTest, TheCounterGoesBeforeTheWholeExtension) {
  test::TempDir folder;
  test::WriteFile(folder.path() / GetParam().name, "first");
  EXPECT_EQ(UniqueDownloadPath(folder.path(), GetParam().name, {}), folder.path() / GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameClashTest,
    ::testing::Values(
        // Compressed archives and disk images.
        ClashCase{"x.tar.gz", "x (1).tar.gz"}, ClashCase{"linux-6.9.tar.xz", "linux-6.9 (1).tar.xz"},
        ClashCase{"x.tar.zst", "x (1).tar.zst"}, ClashCase{"x.tar.bz2", "x (1).tar.bz2"},
        ClashCase{"2025-05-13-raspios-bookworm-arm64.img.xz", "2025-05-13-raspios-bookworm-arm64 (1).img.xz"},
        ClashCase{"x.img.gz", "x (1).img.gz"}, ClashCase{"x.img.zst", "x (1).img.zst"},
        ClashCase{"archlinux-2025.05.01-x86_64.iso.xz", "archlinux-2025.05.01-x86_64 (1).iso.xz"},
        ClashCase{"Fedora-Cloud-Base-42.raw.xz", "Fedora-Cloud-Base-42 (1).raw.xz"},
        ClashCase{"debian-12-generic-amd64.qcow2.xz", "debian-12-generic-amd64 (1).qcow2.xz"},
        ClashCase{"LEGACY.TAR.GZ", "LEGACY (1).TAR.GZ"},
        // One extension, or a pair that is not a compressed container.
        ClashCase{"ubuntu-24.04-desktop-amd64.iso", "ubuntu-24.04-desktop-amd64 (1).iso"},
        ClashCase{"notes.txt.gz", "notes.txt (1).gz"}, ClashCase{"mytar.gz", "mytar (1).gz"},
        ClashCase{"x.tar", "x (1).tar"},
        ClashCase{"debian-12.5.0-amd64-netinst.iso.sig", "debian-12.5.0-amd64-netinst.iso (1).sig"},
        ClashCase{"SHA256SUMS", "SHA256SUMS (1)"}),
    [](const auto& param_info) {
      std::string name;
      for (const char c : std::string(param_info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(NameClash, LaterDownloadsCountOnBeforeTheCompoundExtension) {
  test::TempDir folder;
  test::WriteFile(folder.path() / "x.tar.gz", "first");
  std::filesystem::create_directory(folder.path() / kInFlightFolderName);
  test::WriteFile(folder.path() / kInFlightFolderName / "x (1).tar.gz.part", "running");
  const std::set<std::filesystem::path> reserved{folder.path() / "x (2).tar.gz"};
  EXPECT_EQ(UniqueDownloadPath(folder.path(), "x.tar.gz", reserved), folder.path() / "x (3).tar.gz");
}

}  // namespace
}  // namespace korvela::downloads
