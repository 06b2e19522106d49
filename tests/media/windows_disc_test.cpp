// Reading a Windows installer disc for a stick: its UDF tree read with
// libudf from the image file, the names and label FAT can hold, and the
// split of install.wim with libwim. The discs are made by the tools vendors
// make them with.

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "media/fat_names.h"
#include "media/udf_disc.h"
#include "media/wim_split.h"
#include "media/windows_stick_texts.h"
#include "support/temp_dir.h"
#include "support/windows_stick.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

class DiscTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = test::MissingTool({"genisoimage", "wimlib-imagex"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
  }

  test::DiscFiles MakeDisc(const test::StandInDisc& setup) {
    std::string why;
    auto disc = test::MakeStandInDisc(dir_.path(), setup, &why);
    EXPECT_FALSE(disc.iso.empty()) << why;
    return disc;
  }

  static test::StandInDisc SmallDisc() {
    test::StandInDisc setup;
    setup.grub_loader = false;
    setup.wim_content_bytes = 3 << 20;
    setup.wim_file_bytes = 1 << 20;
    return setup;
  }

  // Every file of the disc read through `disc`, by path, as SHA-256.
  static std::map<std::string, std::string> ReadAll(const UdfDisc& disc) {
    std::map<std::string, std::string> hashes;
    for (const DiscEntry& entry : disc.Entries()) {
      if (entry.folder) continue;
      verify::Sha256 hash;
      std::uint64_t bytes = 0;
      std::string error;
      EXPECT_TRUE(disc.Read(
          entry.path,
          [&](const unsigned char* data, std::size_t size) {
            hash.Update(data, size);
            bytes += size;
            return true;
          },
          {}, &error))
          << entry.path << ": " << error;
      EXPECT_EQ(bytes, entry.size) << entry.path;
      hashes[entry.path] = hash.FinishHex();
    }
    return hashes;
  }

  TempDir dir_;
};

TEST_F(DiscTools, TheUdfTreeIsReadWholeFromTheImageFile) {
  auto setup = SmallDisc();
  setup.extra_files = {{"sources/empty.txt", ""},
                       {"sources/en-us/setup.exe.mui", std::string(2048 * 3, 'x')},
                       {"support/logging/odd size.dll", std::string(2048 * 700 + 1, 'y')},
                       {"Sources/Mixed Case Folder/deep/deeper/file.inf", "deep"}};
  const auto disc_files = MakeDisc(setup);
  ASSERT_FALSE(disc_files.iso.empty());
  std::string error;
  const auto disc = UdfDisc::Open(disc_files.iso, &error);
  ASSERT_NE(disc, nullptr) << error;
  EXPECT_EQ(disc->VolumeName(), setup.volume);
  EXPECT_EQ(ReadAll(*disc), test::HashTree(disc_files.tree));
  // Folders come before what they hold, so that they can be made in order.
  std::set<std::string> folders;
  for (const DiscEntry& entry : disc->Entries()) {
    const auto slash = entry.path.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_TRUE(folders.count(entry.path.substr(0, slash))) << entry.path;
    }
    if (entry.folder) folders.insert(entry.path);
  }
  ASSERT_NE(disc->Find("SOURCES/INSTALL.WIM"), nullptr) << "found without regard to case";
  EXPECT_EQ(disc->Find("sources/install.wim")->size, fs::file_size(disc_files.tree / "sources" / "install.wim"));
}

TEST_F(DiscTools, AReadStopsWhenAskedOrWhenTheSinkRefuses) {
  const auto disc_files = MakeDisc(SmallDisc());
  ASSERT_FALSE(disc_files.iso.empty());
  std::string error;
  const auto disc = UdfDisc::Open(disc_files.iso, &error);
  ASSERT_NE(disc, nullptr) << error;
  std::stop_source stop;
  int calls = 0;
  EXPECT_FALSE(disc->Read(
      "sources/install.wim",
      [&](const unsigned char*, std::size_t) {
        stop.request_stop();
        return ++calls > 0;
      },
      stop.get_token(), &error));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(disc->Read(
      "sources/install.wim", [](const unsigned char*, std::size_t) { return false; }, {}, &error));
  EXPECT_FALSE(disc->Read(
      "no/such/file", [](const unsigned char*, std::size_t) { return true; }, {}, &error));
  EXPECT_EQ(error, kDamagedUdfText);
}

TEST_F(DiscTools, AnImageWithoutAReadableUdfTreeIsToldAsDamaged) {
  const auto disc_files = MakeDisc(SmallDisc());
  ASSERT_FALSE(disc_files.iso.empty());
  const std::string whole = test::ReadFile(disc_files.iso);
  const fs::path iso9660_only = dir_.path() / "plain.iso";
  ASSERT_EQ(test::RunTool({"genisoimage", "-quiet", "-o", iso9660_only.string(), disc_files.tree.string()}), 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"random bytes", std::string(1 << 20, '\x5a')},
      {"cut before the anchor", whole.substr(0, 200 * 2048)},
      {"an ISO 9660 tree only", test::ReadFile(iso9660_only)},
  };
  for (const Case& item : cases) {
    const fs::path path = dir_.path() / "case.iso";
    test::WriteFile(path, item.bytes);
    std::string error;
    EXPECT_EQ(UdfDisc::Open(path, &error), nullptr) << item.name;
    EXPECT_EQ(error, kDamagedUdfText) << item.name;
  }
  // Cut after the tree: the listing reads, the files past the end do not.
  const fs::path cut = dir_.path() / "cut.iso";
  test::WriteFile(cut, whole.substr(0, whole.size() / 2));
  std::string error;
  const auto disc = UdfDisc::Open(cut, &error);
  if (disc != nullptr) {
    bool all_read = true;
    for (const DiscEntry& entry : disc->Entries()) {
      if (!entry.folder) {
        all_read = all_read && disc->Read(
                                   entry.path, [](const unsigned char*, std::size_t) { return true; }, {}, &error);
      }
    }
    EXPECT_FALSE(all_read) << "half a disc cannot be read whole";
    EXPECT_EQ(error, kDamagedUdfText);
  } else {
    EXPECT_EQ(error, kDamagedUdfText);
  }
}

TEST(FatNames, LabelsAreElevenCharactersOfFatsAlphabet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CCCOMA_X64FRE_EN-US_DV9", "CCCOMA_X64F"},
      {"ESD-ISO", "ESD-ISO"},
      {"win 10 pro", "WIN_10_PRO"},
      {"J_CCSA_X64FRE_DE-DE_DV5", "J_CCSA_X64F"},
      {"Öffnung", "_FFNUNG"},
      {"", "WINDOWS"},
      {"***", "WINDOWS"},
  };
  for (const auto& [volume, label] : cases) EXPECT_EQ(FatLabel(volume), label) << volume;
}

TEST(FatNames, NamesFatCannotHoldAreFound) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"install.wim", true},          {"A long file name with spaces.txt", true},
      {"setup.exe.mui", true},        {"Größe.txt", true},
      {std::string(255, 'a'), true},  {std::string(256, 'a'), false},
      {"what?.txt", false},           {"a:b", false},
      {"pipe|name", false},           {"trailing.", false},
      {"trailing ", false},           {"..", false},
      {std::string("bell\a"), false}, {"\xff\xfe", false},
  };
  for (const auto& [name, holds] : names) EXPECT_EQ(FatCanHoldName(name), holds) << name;

  const std::vector<DiscEntry> fine = {
      {"sources", true, 0}, {"sources/install.wim", false, 1}, {"setup.exe", false, 1}};
  EXPECT_EQ(FirstPathFatCannotHold(fine), std::nullopt);
  const std::vector<DiscEntry> clash = {
      {"sources", true, 0}, {"sources/Install.wim", false, 1}, {"sources/install.WIM", false, 1}};
  EXPECT_EQ(FirstPathFatCannotHold(clash), "sources/install.WIM");
  const std::vector<DiscEntry> bad = {{"sources", true, 0}, {"sources/a*b", false, 1}};
  EXPECT_EQ(FirstPathFatCannotHold(bad), "sources/a*b");
}

class WimSplitting : public DiscTools {
 protected:
  // A WIM of `bytes` of random files of 4 MiB each, captured with `extra`.
  fs::path Capture(std::uint64_t bytes, const std::vector<std::string>& extra = {}) {
    const fs::path content = dir_.path() / "content";
    fs::create_directories(content);
    for (std::uint64_t made = 0, n = 0; made < bytes; made += 4 << 20, ++n) {
      std::string data(4 << 20, '\0');
      for (std::size_t i = 0; i < data.size(); i += 64) {
        const std::string block = verify::Sha256Hex(std::to_string(n * 1000000 + i));
        data.replace(i, 64, block);
      }
      test::WriteFile(content / ("file" + std::to_string(n) + ".bin"), data);
    }
    const fs::path wim = dir_.path() / "install.wim";
    std::vector<std::string> argv = {"wimlib-imagex", "capture", content.string(), wim.string(), "Stand-in"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string output;
    EXPECT_EQ(test::RunTool(argv, &output), 0) << output;
    return wim;
  }
};

TEST_F(WimSplitting, A40MiBWimBecomesPartsOfAtMost16MiBThatHoldTheSameImage) {
  const fs::path wim = Capture(40 << 20, {"--compress=none"});
  const fs::path out = dir_.path() / "parts";
  fs::create_directories(out);
  std::uint64_t last_done = 0;
  std::uint64_t last_total = 0;
  const auto result = SplitWim(wim, out / "install.swm", 16 << 20,
                               [&](std::uint64_t done, std::uint64_t total) {
                                 EXPECT_GE(done, last_done) << "progress only goes forward";
                                 last_done = done;
                                 last_total = total;
                               },
                               {});
  ASSERT_EQ(result.error, WimSplitError::None) << result.message;
  ASSERT_GE(result.parts.size(), 3u);
  EXPECT_EQ(result.parts[0], out / "install.swm");
  EXPECT_EQ(result.parts[1], out / "install2.swm");
  for (const fs::path& part : result.parts) EXPECT_LE(fs::file_size(part), 16u << 20) << part;
  EXPECT_GT(last_total, 0u);
  EXPECT_EQ(last_done, last_total);
  // The parts hold the image: applied together they give back every file.
  const fs::path applied = dir_.path() / "applied";
  std::string output;
  ASSERT_EQ(test::RunTool({"wimlib-imagex", "apply", (out / "install.swm").string(), "1", applied.string(),
                           "--ref=" + (out / "install*.swm").string()},
                          &output),
            0)
      << output;
  EXPECT_EQ(test::HashTree(applied), test::HashTree(dir_.path() / "content"));
}

TEST_F(WimSplitting, WhatCannotBeSplitIsToldAndLeavesNoParts) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    WimSplitError error;
    std::string message;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"solid WIM", [&] { return Capture(8 << 20, {"--solid"}); }, WimSplitError::CannotSplit, kSolidWimCannotSplitText,
       false},
      {"not a WIM",
       [&] {
         test::WriteFile(dir_.path() / "junk.wim", std::string(1 << 20, 'j'));
         return dir_.path() / "junk.wim";
       },
       WimSplitError::Damaged, kWimUnreadableText, false},
      {"cancelled", [&] { return Capture(40 << 20, {"--compress=none"}); }, WimSplitError::Cancelled,
       kCopyCancelledText, true},
  };
  for (const Case& item : cases) {
    const fs::path wim = item.make();
    const fs::path out = dir_.path() / "parts";
    fs::remove_all(out);
    fs::create_directories(out);
    std::stop_source stop;
    const auto result = SplitWim(
        wim, out / "install.swm", 16 << 20,
        [&](std::uint64_t done, std::uint64_t) {
          if (item.cancel && done > 0) stop.request_stop();
        },
        stop.get_token());
    EXPECT_EQ(result.error, item.error) << item.name;
    EXPECT_EQ(result.message, item.message) << item.name;
    EXPECT_TRUE(fs::is_empty(out)) << item.name << ": parts left behind";
    fs::remove_all(dir_.path() / "content");
  }
}

}  // namespace
}  // namespace korvela::media
