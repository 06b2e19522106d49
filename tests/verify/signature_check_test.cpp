// OpenPGP signatures checked through RNP against pinned keys: clear-signed
// and detached signatures by test keys, the ways a signature fails, the key
// folders and the key ring the program ships.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include "support/detached_run.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"
#include "verify/growing_signature_check.h"
#include "verify/pinned_keys.h"
#include "verify/sha256.h"
#include "verify/signature_check.h"

namespace korvela::verify {
namespace {

using Status = SignatureResult::Status;
using test::TestSigner;

const std::string kSums =
    "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00  image.iso\n"
    "0b1c2d3e4f5061728394a5b6c7d8e9f00f1e2d3c4b5a69788796a5b4c3d2e1f0  other.iso\n";

class SignatureTest : public ::testing::Test {
 protected:
  SignatureTest() {
    vendor.WriteKeyFile(dir.path(), "vendor", "Vendor", {"127.0.0.1"});
    // The pinned key file holds the revocation as a vendor would publish it.
    revoked.Revoke();
    revoked.WriteKeyFile(dir.path(), "revoked", "Revoked", {"127.0.0.1"});
    ring = LoadKeyFolder(dir.path());
  }
  test::TempDir dir;
  TestSigner vendor{"Vendor <vendor@example.org>"};
  TestSigner revoked{"Revoked <revoked@example.org>"};
  TestSigner stranger{"Stranger <stranger@example.org>"};
  KeyRing ring;
};

TEST_F(SignatureTest, APinnedKeysSignatureIsGoodInEveryForm) {
  ASSERT_TRUE(ring.problems.empty()) << ring.problems.front();
  ASSERT_EQ(ring.keys.size(), 2u);
  const auto clear = CheckClearSigned(ring, vendor.ClearSign(kSums));
  EXPECT_EQ(clear.status, Status::Good) << clear.detail;
  ASSERT_NE(clear.key, nullptr);
  EXPECT_EQ(clear.key->vendor, "Vendor");
  EXPECT_EQ(clear.signer, vendor.Fingerprint());
  // RNP ends the text with the line break before the signature.
  EXPECT_EQ(clear.signed_text.substr(0, kSums.size()), kSums);
  EXPECT_EQ(clear.signed_text.find_first_not_of("\r\n", kSums.size()), std::string::npos);
  for (bool armored : {false, true}) {
    const auto detached = CheckDetached(ring, kSums, vendor.SignDetached(kSums, armored));
    EXPECT_EQ(detached.status, Status::Good) << armored << " " << detached.detail;
    EXPECT_EQ(detached.key, ring.Find(vendor.Fingerprint()));
  }
}

TEST_F(SignatureTest, EveryWayASignatureFailsIsToldApart) {
  const auto signature = vendor.SignDetached(kSums, true);
  EXPECT_EQ(CheckDetached(ring, kSums + "extra\n", signature).status, Status::Bad) << "over other content";
  EXPECT_EQ(CheckDetached(ring, kSums, stranger.SignDetached(kSums, true)).status, Status::UnknownKey);
  EXPECT_EQ(CheckDetached(ring, kSums, revoked.SignDetached(kSums, false)).status, Status::KeyNotValid);
  EXPECT_EQ(CheckDetached(ring, kSums, "not a signature").status, Status::NoSignature);
  EXPECT_EQ(CheckDetached(ring, kSums, "").status, Status::NoSignature);
  EXPECT_EQ(CheckDetached(KeyRing{}, kSums, signature).status, Status::UnknownKey) << "no keys at all";

  auto clear = vendor.ClearSign(kSums);
  const auto at = clear.find("image.iso");
  clear.replace(at, 9, "IMAGE.ISO");
  EXPECT_EQ(CheckClearSigned(ring, clear).status, Status::Bad) << "signed text changed";
}

TEST_F(SignatureTest, ASignatureOverAFileIsCheckedAsTheFileIsReadAndAStopEndsTheRead) {
  using namespace std::chrono_literals;
  const auto image = dir.path() / "image.iso";
  test::WriteFile(image, kSums);
  const auto signature = vendor.SignDetached(kSums, false);
  const auto good = CheckDetachedFile(ring, image, signature);
  EXPECT_EQ(good.status, Status::Good) << good.detail;
  EXPECT_EQ(good.key, ring.Find(vendor.Fingerprint()));
  test::WriteFile(image, kSums + "extra\n");
  EXPECT_EQ(CheckDetachedFile(ring, image, signature).status, Status::Bad);
  EXPECT_EQ(CheckDetachedFile(ring, dir.path() / "missing.iso", signature).detail, "the file cannot be read");

  // A file without end: only the stop ends the read.
  std::stop_source stop;
  auto checking = test::RunDetached([ring = ring, signature, stop = stop.get_token()] {
    return CheckDetachedFile(ring, "/dev/zero", signature, stop);
  });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  // Generous: the stop is seen within one block's read.
  ASSERT_EQ(checking.wait_for(30s), std::future_status::ready) << "the stop did not end the check";
  const auto stopped = checking.get();
  EXPECT_EQ(stopped.status, Status::NoSignature);
  EXPECT_EQ(stopped.detail, "stopped");
}

// The check that follows a file as it is written: what it reads, in order,
// is what it checks, and a file that is not what the writer says it is, or
// a check that goes before the end, gives no verdict.
TEST_F(SignatureTest, ASignatureOverAGrowingFileIsCheckedAsItGrows) {
  using namespace std::chrono_literals;
  const std::string data = kSums + std::string(300 * 1024, 'x') + kSums;
  const auto signature = vendor.SignDetached(data, false);
  auto folders = std::make_shared<const KeyFolders>(std::vector<std::filesystem::path>{dir.path()});
  struct Case {
    const char* label;
    std::string written;  // what the file holds in the end
    std::uint64_t told;   // the size the writer gives at the end
    bool complete;
    Status status;
  };
  const Case cases[] = {
      {"whole", data, data.size(), true, Status::Good},
      {"other bytes", data.substr(0, 1000) + "X" + data.substr(1001), data.size(), true, Status::Bad},
      {"shorter than told", data.substr(0, data.size() - 10), data.size(), false, Status::NoSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = dir.path() / "growing.iso";
    std::filesystem::remove(file);
    std::promise<GrowingSignatureResult> delivered;
    auto result = delivered.get_future();
    GrowingSignatureCheck check(folders, signature, file, [&](GrowingSignatureResult r) { delivered.set_value(r); });
    ASSERT_TRUE(check.Started());
    // The first part, then a while with nothing more: the check waits.
    test::WriteFile(file, c.written.substr(0, 100 * 1024));
    check.DataAvailable(100 * 1024);
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "a verdict before the end";
    std::ofstream(file, std::ios::binary | std::ios::app) << c.written.substr(100 * 1024);
    check.DataAvailable(c.written.size());
    check.Finish(c.told);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const auto got = result.get();
    EXPECT_EQ(got.complete, c.complete);
    EXPECT_EQ(got.signature.status, c.status) << got.signature.detail;
    if (c.complete) {
      EXPECT_EQ(got.sha256, Sha256Hex(c.written.substr(0, c.told)));
    }
  }

  // Going before the end ends the wait, with no verdict.
  bool called = false;
  {
    GrowingSignatureCheck check(folders, signature, dir.path() / "growing.iso",
                                [&](GrowingSignatureResult) { called = true; });
    check.DataAvailable(1000);
  }
  EXPECT_FALSE(called);
}

TEST_F(SignatureTest, TextAddedOutsideTheSignedPartIsNotPartOfWhatItSigns) {
  const std::string added = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff  image.iso\n";
  const auto result = CheckClearSigned(ring, added + vendor.ClearSign(kSums) + added);
  ASSERT_EQ(result.status, Status::Good) << result.detail;
  EXPECT_EQ(result.signed_text.substr(0, kSums.size()), kSums);
  EXPECT_EQ(result.signed_text.find("ffff"), std::string::npos);
}

TEST_F(SignatureTest, AKeyFileIsUsedOnlyWhenItHoldsExactlyItsPinnedKey) {
  test::TempDir folder;
  vendor.WriteKeyFile(folder.path(), "good", "Vendor", {"vendor.example"});
  // Pinned to one key, holding another.
  stranger.WriteKeyFile(folder.path(), "swapped", "Swapped", {"swapped.example"});
  std::ofstream(folder.path() / "swapped.pgp", std::ios::binary | std::ios::trunc) << vendor.PublicKey();
  // Two keys in one file: the second would ride in on the first one's pin.
  revoked.WriteKeyFile(folder.path(), "two", "Two", {"two.example"});
  std::ofstream(folder.path() / "two.pgp", std::ios::binary | std::ios::app) << stranger.PublicKey();
  std::ofstream(folder.path() / "broken.ini") << "[key]\nfingerprint = 1234\nname = x\nvendor = y\n";
  std::ofstream(folder.path() / "nokey.ini")
      << "[key]\nfingerprint = " << stranger.Fingerprint() << "\nname = x\nvendor = y\n";

  const auto loaded = LoadKeyFolder(folder.path());
  ASSERT_EQ(loaded.keys.size(), 1u);
  EXPECT_EQ(loaded.keys[0].fingerprint, vendor.Fingerprint());
  EXPECT_EQ(loaded.keys[0].hosts, std::vector<std::string>{"vendor.example"});
  EXPECT_EQ(loaded.problems.size(), 4u);
  EXPECT_TRUE(LoadKeyFolder(folder.path() / "missing").keys.empty());

  EXPECT_EQ(loaded.KeysForHost("vendor.example:443").size(), 1u);
  EXPECT_EQ(loaded.KeysForHost("VENDOR.example").size(), 1u);
  // A key's hosts are exact names: a subdomain is someone else's.
  EXPECT_TRUE(loaded.KeysForHost("cdimage.vendor.example").empty());
  EXPECT_TRUE(loaded.KeysForHost("evilvendor.example").empty());
  EXPECT_TRUE(loaded.KeysForHost("vendor.example.evil.example").empty());
}

// The pins, written out here apart from the descriptions: a key file or a
// description changed on its way into the build fails this table.
struct ShippedKey {
  const char* file;  // NAME of NAME.ini and NAME.pgp
  const char* fingerprint;
  const char* name;
  const char* vendor;
  const char* host;  // one host it vouches for
  const char* release;
  bool expired;  // by today's clock
};

const ShippedKey kShippedKeys[] = {
    {"debian-cd-2011", "DF9B9C49EAA9298432589D76DA87E80D6294BE9B", "Debian CD signing key", "Debian",
     "cdimage.debian.org", "", false},
    {"debian-cd-2009", "10460DAD76165AD81FBC0CE9988021A964E6EA7D", "Debian CD signing key", "Debian",
     "cdimage.debian.org", "", false},
    {"archlinux-iso", "3E80CA1A8B89F69CBA57D98A76A5EF9054449A5C", "Arch Linux image signing key", "Arch Linux",
     "archlinux.org", "", false},
    {"ubuntu-cdimage-2012", "843938DF228D22F7B3742BC0D94AA3F0EFE21092", "Ubuntu CD Image Automatic Signing Key (2012)",
     "Ubuntu", "releases.ubuntu.com", "", false},
    {"fedora-40-primary", "115DF9AEF857853EE8445D0A0727707EA15B79CC", "Fedora (40)", "Fedora",
     "download.fedoraproject.org", "40", false},
    {"fedora-41-primary", "466CF2D8B60BC3057AA9453ED0622462E99D6AD1", "Fedora (41)", "Fedora",
     "download.fedoraproject.org", "41", false},
    {"fedora-42-primary", "B0F4950458F69E1150C6C5EDC8AC4916105EF944", "Fedora (42)", "Fedora",
     "download.fedoraproject.org", "42", false},
    {"fedora-43-primary", "C6E7F081CF80E13146676E88829B606631645531", "Fedora (43)", "Fedora",
     "download.fedoraproject.org", "43", false},
    {"fedora-44-primary", "36F612DCF27F7D1A48A835E4DBFCF71C6D9F90A6", "Fedora (44)", "Fedora",
     "download.fedoraproject.org", "44", false},
    {"opensuse-tumbleweed-2022", "AD485664E901B867051AB15F35A2F86E29B700A4", "openSUSE Project Signing Key (2022)",
     "openSUSE", "download.opensuse.org", "", false},
    {"opensuse-project-2008", "22C07BA534178CD02EFE22AAB88B2FD43DBDC284", "openSUSE Project Signing Key (2008)",
     "openSUSE", "download.opensuse.org", "", true},
    {"mint-iso", "27DEB15644C6B3CF3BD7D291300F846BA25BAE09", "Linux Mint ISO Signing Key", "Linux Mint",
     "www.linuxmint.com", "", false},
    {"raspberrypi-downloads", "54C3DD610D9D1B4AF82A37758738CD6B956F460C", "Raspberry Pi Downloads Signing Key",
     "Raspberry Pi", "downloads.raspberrypi.com", "", false},
    {"manjaro-build-server", "3B794DE6D4320FCE594F4171279E7CF5D8D56EC8", "Manjaro Build Server", "Manjaro",
     "download.manjaro.org", "", false},
    {"systemrescue-fdupoux-2021", "0FF11AF081E98345594812037091115F8320B897", "SystemRescue signing key (2021)",
     "SystemRescue", "www.system-rescue.org", "", false},
};

TEST(ShippedKeys, EveryShippedKeyFileHoldsExactlyItsPinnedKey) {
  const auto folder = std::filesystem::path(KORVELA_BIN_DIR) / "keys";
  const auto ring = LoadKeyFolder(folder);
  EXPECT_TRUE(ring.problems.empty()) << ring.problems.front();
  std::set<std::string> pinned;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  for (const auto& shipped : kShippedKeys) {
    SCOPED_TRACE(shipped.file);
    pinned.insert(shipped.fingerprint);
    const auto* key = ring.Find(shipped.fingerprint);
    ASSERT_NE(key, nullptr) << "not shipped";
    EXPECT_EQ(key->file, folder / (std::string(shipped.file) + ".pgp"));
    // The key file holds that key and no other.
    EXPECT_EQ(PrimaryFingerprints(key->key_data), std::vector<std::string>{shipped.fingerprint});
    EXPECT_EQ(key->name, shipped.name);
    EXPECT_EQ(key->vendor, shipped.vendor);
    EXPECT_EQ(key->release, shipped.release);
    EXPECT_EQ(key->ExpiredAt(now), shipped.expired) << ExpiryDate(key->expires);
    EXPECT_FALSE(key->layouts.empty());
    const auto vouching = ring.KeysForHost(shipped.host);
    EXPECT_NE(std::find(vouching.begin(), vouching.end(), key), vouching.end()) << shipped.host;
    // Another vendor's hosts are not its own.
    for (const auto& other : kShippedKeys) {
      if (std::string(other.vendor) == shipped.vendor) continue;
      EXPECT_EQ(std::find(key->hosts.begin(), key->hosts.end(), other.host), key->hosts.end()) << other.host;
    }
  }
  // The shipped keys name exact hosts: hosts that anyone can publish on
  // under a vendor's domain are no key's.
  for (const char* shared : {"salsa.debian.org", "wiki.debian.org", "lists.debian.org", "aur.archlinux.org",
                             "gitlab.archlinux.org", "bbs.archlinux.org", "wiki.archlinux.org", "debian.org"}) {
    EXPECT_TRUE(ring.KeysForHost(shared).empty()) << shared;
  }
  EXPECT_EQ(ring.KeysForHost("www.debian.org").size(), 2u) << "the download pages' host";
  std::set<std::string> shipped;
  for (const auto& key : ring.keys) shipped.insert(key.fingerprint);
  EXPECT_EQ(shipped, pinned) << "a key is shipped that the table does not pin";
  EXPECT_EQ(ExpiryDate(ring.Find("22C07BA534178CD02EFE22AAB88B2FD43DBDC284")->expires), "2024-05-02");
  EXPECT_EQ(ShortFingerprint("DF9B9C49EAA9298432589D76DA87E80D6294BE9B"), "DF9B 9C49 ... BE9B");
  EXPECT_EQ(ShortFingerprint("843938DF228D22F7B3742BC0D94AA3F0EFE21092"), "8439 38DF ... 1092");
}

TEST(ShippedKeys, EveryKeyKeptInTheProjectHasADescription) {
  // A key file beside no description would be left out of the build
  // without a word.
  const auto source = std::filesystem::path(KORVELA_SOURCE_DIR) / "data" / "keys";
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (entry.path().extension() != ".asc") continue;
    ++kept;
    auto description = entry.path();
    description.replace_extension(".ini");
    EXPECT_TRUE(std::filesystem::exists(description)) << entry.path();
  }
  EXPECT_GT(kept, 0u);
}

}  // namespace
}  // namespace korvela::verify
