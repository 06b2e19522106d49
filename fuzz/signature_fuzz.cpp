// The OpenPGP input that vendors' servers send: clear-signed checksum files,
// detached signatures and key data, checked through RNP against a key ring
// with one pinned key. Whatever the input, the check ends, and a signature
// is only ever good by that pinned key. The first byte picks the reader.

#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/test_signing.h"
#include "verify/checksum_text.h"
#include "verify/pinned_keys.h"
#include "verify/signature_check.h"

namespace {

namespace verify = korvela::verify;

struct Fixture {
  Fixture() {
    verify::PinnedKey key;
    key.fingerprint = signer.Fingerprint();
    key.name = "Fuzz signing key";
    key.vendor = "Fuzz";
    key.hosts = {"fuzz.invalid"};
    key.key_data = signer.PublicKey();
    ring.keys.push_back(std::move(key));
  }
  korvela::test::TestSigner signer{"Fuzz <fuzz@korvela.invalid>"};
  verify::KeyRing ring;
  std::string data = "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00  image.iso\n";
};

void CheckResult(const verify::SignatureResult& result, const verify::KeyRing& ring) {
  using Status = verify::SignatureResult::Status;
  if (result.status == Status::Good || result.status == Status::Bad || result.status == Status::KeyNotValid) {
    if (result.key != &ring.keys.front()) korvela::fuzz::Fail("a verdict on a key that is not the pinned one");
  } else if (result.key) {
    korvela::fuzz::Fail("an unknown or missing signature names a pinned key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto result = verify::CheckClearSigned(fixture.ring, input);
      CheckResult(result, fixture.ring);
      if (result.signed_text.size() > input.size() + 2) korvela::fuzz::Fail("more signed text than input");
      for (const auto& entry : verify::ParseChecksumEntries(input)) {
        if (entry.hash.size() != verify::HexLength(entry.algorithm)) korvela::fuzz::Fail("a hash of the wrong length");
      }
      break;
    }
    case 1:
      CheckResult(verify::CheckDetached(fixture.ring, fixture.data, input), fixture.ring);
      break;
    default:
      for (const auto& fingerprint : verify::PrimaryFingerprints(input)) {
        if (fingerprint.size() != 40) korvela::fuzz::Fail("a fingerprint that is not 40 digits");
      }
      break;
  }
  return 0;
}
