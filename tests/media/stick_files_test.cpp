// The files of a Windows stick: what cannot go onto FAT32 is refused before
// the drive is touched, and the copy (with install.wim split through the
// in-flight folder) reads every file back. A plain folder stands for the
// mounted partition; the disc is made with genisoimage and wimlib-imagex.

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "media/stick_files.h"
#include "media/windows_stick_texts.h"
#include "support/loop_device.h"
#include "support/temp_dir.h"
#include "support/windows_stick.h"

namespace korvela::media {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

class StickFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = test::MissingTool({"genisoimage", "wimlib-imagex"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    limits_.fat_file_limit = 32 * kMiB;
    limits_.wim_part_bytes = 16 * kMiB;
  }

  std::unique_ptr<UdfDisc> Disc(const test::StandInDisc& setup, const char* name = "disc") {
    std::string why;
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    discs_.push_back(test::MakeStandInDisc(folder, setup, &why));
    EXPECT_FALSE(discs_.back().iso.empty()) << why;
    auto disc = UdfDisc::Open(discs_.back().iso, &why);
    EXPECT_NE(disc, nullptr) << why;
    return disc;
  }

  static test::StandInDisc Setup(std::uint64_t wim_bytes) {
    test::StandInDisc setup;
    setup.grub_loader = false;
    setup.wim_content_bytes = wim_bytes;
    return setup;
  }

  TempDir dir_;
  StickLimits limits_;
  std::vector<test::DiscFiles> discs_;
};

TEST_F(StickFiles, WhatFat32CannotHoldIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    std::uint64_t wim_bytes;
    std::uint64_t partition;
    std::optional<std::uint64_t> inflight_free;
    StickProblem problem;
    std::string words;
  };
  const std::string big(33 * kMiB, 'e');
  const std::vector<Case> cases = {
      {"a small disc fits", {}, 2 * kMiB, 128 * kMiB, std::nullopt, StickProblem::None, ""},
      {"a large install.wim is split", {}, 40 * kMiB, 128 * kMiB, 200 * kMiB, StickProblem::None, ""},
      {"install.esd",
       {{"sources/install.esd", big}},
       0,
       128 * kMiB,
       std::nullopt,
       StickProblem::CannotSplit,
       kEsdCannotSplitText},
      {"another large file",
       {{"sources/winre.wim", big}},
       0,
       128 * kMiB,
       std::nullopt,
       StickProblem::FileTooLarge,
       "sources/winre.wim"},
      {"a drive too small",
       {},
       40 * kMiB,
       32 * kMiB,
       std::nullopt,
       StickProblem::TooSmall,
       "The drive is too small: the files need 43.1 MB"},
      {"names that differ in case only",
       {{"Setup.exe", "a"}, {"SETUP.EXE", "b"}},
       0,
       128 * kMiB,
       std::nullopt,
       StickProblem::BadName,
       "cannot hold: "},
      {"no room to split", {}, 40 * kMiB, 128 * kMiB, 50 * kMiB, StickProblem::NoRoomToSplit, kNoRoomForWimCopyText},
  };
  int n = 0;
  for (const Case& item : cases) {
    auto setup = Setup(item.wim_bytes);
    setup.extra_files = item.extra;
    const auto disc = Disc(setup, ("disc" + std::to_string(n++)).c_str());
    ASSERT_NE(disc, nullptr) << item.name;
    const StickCheck check = CheckStickFiles(*disc, item.partition, item.inflight_free, limits_);
    EXPECT_EQ(check.problem, item.problem) << item.name << ": " << check.message;
    EXPECT_NE(check.message.find(item.words), std::string::npos) << item.name << ": " << check.message;
    if (item.problem == StickProblem::TooSmall) {
      EXPECT_NE(check.message.find("the drive holds 33.6 MB"), std::string::npos) << "both sizes: " << check.message;
    }
  }
}

TEST_F(StickFiles, SecureBootIsMentionedOnlyForADiscWithItsOwnUefiLoader) {
  for (const bool loader : {true, false}) {
    auto setup = Setup(kMiB);
    setup.uefi_loader = loader;
    const auto disc = Disc(setup, loader ? "with" : "without");
    ASSERT_NE(disc, nullptr);
    const std::string help = WindowsStickHelp(*disc);
    EXPECT_EQ(help.rfind(kWindowsStickBody, 0), 0u) << help;
    EXPECT_EQ(help.find(kWindowsStickSecureBootText) != std::string::npos, loader) << help;
  }
}

TEST_F(StickFiles, TheCopySplitsInstallWimAndLeavesTheInflightFolderEmpty) {
  const auto disc = Disc(Setup(40 * kMiB));
  ASSERT_NE(disc, nullptr);
  const fs::path stick = dir_.path() / "stick";
  const fs::path inflight = dir_.path() / "inflight";
  fs::create_directories(stick);
  std::map<StickStage, std::uint64_t> last;
  const StickCheck result = CopyStickFiles(*disc, stick, inflight, limits_,
                                           [&](StickStage stage, std::uint64_t done, std::uint64_t total) {
                                             EXPECT_LE(done, total);
                                             EXPECT_GE(done, last[stage]);
                                             last[stage] = done;
                                           },
                                           {});
  ASSERT_EQ(result.problem, StickProblem::None) << result.message;
  EXPECT_TRUE(result.split_wim);
  EXPECT_GT(last[StickStage::Splitting], 0u);
  EXPECT_GT(last[StickStage::ReadingBack], 0u);

  auto expected = test::HashTree(discs_.back().tree);
  expected.erase("sources/install.wim");
  auto got = test::HashTree(stick);
  EXPECT_TRUE(fs::exists(stick / "sources" / "install.swm"));
  EXPECT_TRUE(fs::exists(stick / "sources" / "install2.swm"));
  EXPECT_FALSE(fs::exists(stick / "sources" / "install.wim"));
  for (const auto& entry : fs::directory_iterator(stick / "sources")) {
    if (entry.path().extension() == ".swm") {
      EXPECT_LE(fs::file_size(entry.path()), 16 * kMiB);
      got.erase("sources/" + entry.path().filename().string());
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fs::is_empty(inflight)) << "the copy of install.wim and its parts go";
  // The parts hold the disc's image.
  std::string output;
  EXPECT_EQ(test::RunTool({"wimlib-imagex", "verify", (stick / "sources" / "install.swm").string(),
                           "--ref=" + (stick / "sources" / "install*.swm").string()},
                          &output),
            0)
      << output;
}

TEST_F(StickFiles, CancelInEveryStageAndAMismatchOrAFullDriveAreTold) {
  const auto disc = Disc(Setup(40 * kMiB));
  ASSERT_NE(disc, nullptr);
  struct Case {
    const char* name;
    std::optional<StickStage> cancel_in;
    bool corrupt = false;
    StickProblem problem;
  };
  const std::vector<Case> cases = {
      {"cancel while copying", StickStage::Copying, false, StickProblem::Cancelled},
      {"cancel while splitting", StickStage::Splitting, false, StickProblem::Cancelled},
      {"cancel while reading back", StickStage::ReadingBack, false, StickProblem::Cancelled},
      {"a file changed on the drive", std::nullopt, true, StickProblem::Mismatch},
  };
  for (const Case& item : cases) {
    const fs::path stick = dir_.path() / "stick";
    const fs::path inflight = dir_.path() / "inflight";
    fs::remove_all(stick);
    fs::create_directories(stick);
    std::stop_source stop;
    bool corrupted = false;
    const StickCheck result = CopyStickFiles(
        *disc, stick, inflight, limits_,
        [&](StickStage stage, std::uint64_t, std::uint64_t) {
          if (item.cancel_in == stage) stop.request_stop();
          if (item.corrupt && stage == StickStage::ReadingBack && !corrupted) {
            corrupted = true;
            test::WriteFile(stick / "setup.exe", "changed");
          }
        },
        stop.get_token());
    EXPECT_EQ(result.problem, item.problem) << item.name << ": " << result.message;
    if (item.problem == StickProblem::Cancelled) {
      EXPECT_EQ(result.message, kCopyCancelledText);
    } else {
      EXPECT_NE(result.message.find("setup.exe"), std::string::npos) << result.message;
    }
    EXPECT_TRUE(!fs::exists(inflight) || fs::is_empty(inflight)) << item.name;
  }

  std::string why;
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  auto tmpfs = test::SmallTmpfs::Mount(small, 8 * kMiB, &why);
  if (!tmpfs) GTEST_SKIP() << why;
  const StickCheck full = CopyStickFiles(*disc, small, dir_.path() / "inflight", limits_, {}, {});
  EXPECT_EQ(full.problem, StickProblem::Io) << full.message;
  // Full while a file is copied (the system's words) or while libwim
  // writes a part (libwim's).
  EXPECT_TRUE(full.message.find("No space left on device") != std::string::npos ||
              full.message.find("Failed to write data") != std::string::npos)
      << full.message;
}

}  // namespace
}  // namespace korvela::media
