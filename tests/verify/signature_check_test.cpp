// OpenPGP signatures checked through RNP against pinned keys: clear-signed
// and detached signatures by test keys, the ways a signature fails, the key
// folders and the key ring the program ships.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include "support/detached_run.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"
#include "verify/pinned_keys.h"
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

TEST(ShippedKeys, TheKeyRingHoldsExactlyThePinnedFingerprints) {
  const auto ring = LoadKeyFolder(std::filesystem::path(KORVELA_BIN_DIR) / "keys");
  EXPECT_TRUE(ring.problems.empty()) << ring.problems.front();
  std::set<std::string> fingerprints;
  for (const auto& key : ring.keys) {
    fingerprints.insert(key.fingerprint);
    // The key file holds that key and no other.
    EXPECT_EQ(PrimaryFingerprints(key.key_data), std::vector<std::string>{key.fingerprint});
  }
  EXPECT_EQ(fingerprints, (std::set<std::string>{"DF9B9C49EAA9298432589D76DA87E80D6294BE9B",
                                                 "10460DAD76165AD81FBC0CE9988021A964E6EA7D",
                                                 "3E80CA1A8B89F69CBA57D98A76A5EF9054449A5C"}));
  for (const auto& key : ring.keys) {
    if (key.vendor == "Debian") {
      EXPECT_EQ(key.name, "Debian CD signing key");
      EXPECT_EQ(ring.KeysForHost("cdimage.debian.org").size(), 2u);
    } else {
      EXPECT_EQ(key.vendor, "Arch Linux");
      EXPECT_TRUE(HostMatches("archlinux.org", key.hosts.front()));
    }
  }
  EXPECT_TRUE(ring.KeysForHost("releases.ubuntu.com").empty());
  // The shipped keys name exact hosts: hosts that anyone can publish on
  // under a vendor's domain are no key's.
  for (const char* shared : {"salsa.debian.org", "wiki.debian.org", "lists.debian.org", "aur.archlinux.org",
                             "gitlab.archlinux.org", "bbs.archlinux.org", "wiki.archlinux.org", "debian.org"}) {
    EXPECT_TRUE(ring.KeysForHost(shared).empty()) << shared;
  }
  EXPECT_EQ(ring.KeysForHost("www.debian.org").size(), 2u) << "the download pages' host";
  EXPECT_EQ(ShortFingerprint("DF9B9C49EAA9298432589D76DA87E80D6294BE9B"), "DF9B 9C49 ... BE9B");
}

}  // namespace
}  // namespace korvela::verify
