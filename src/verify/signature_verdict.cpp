#include "verify/signature_verdict.h"

#include <algorithm>

#include "core/web_address.h"
#include "verify/signature_layouts.h"
#include "verify/vendor_hosts.h"

namespace korvela::verify {

using Status = SignatureResult::Status;

namespace {

// A vendor that signs each release with a key of its own names the release
// in the signed file's name; an old release's key over a new release's list
// would pass off whatever that key once signed. A name that names no
// release leaves the key alone.
bool OfAnotherRelease(const SignatureFinding& finding, const PinnedKey& key) {
  if (key.release.empty()) return false;
  const auto release = ReleaseInFileName(core::AddressFileName(finding.address), key.vendor);
  return !release.empty() && release != key.release;
}

}  // namespace

downloads::SignatureCheck SignatureVerdictFor(const SignatureFinding& finding, bool over_image, const KeyRing& keys,
                                              const std::vector<std::string>& hosts) {
  downloads::SignatureCheck check;
  check.source = finding.address;
  check.over_image = over_image;
  check.detail = finding.result.detail;
  check.fingerprint = finding.result.signer;
  const std::vector<const PinnedKey*> vendor_keys = VendorKeys(keys, hosts);
  if (const auto* key = finding.result.key) {
    check.key_name = key->name;
    check.vendor = key->vendor;
    check.fingerprint = key->fingerprint;
  }
  const bool vouches =
      finding.result.key && std::find(vendor_keys.begin(), vendor_keys.end(), finding.result.key) != vendor_keys.end();
  switch (finding.result.status) {
    case Status::Good:
      check.verdict = !vouches                                         ? downloads::SignatureVerdict::OtherVendor
                      : OfAnotherRelease(finding, *finding.result.key) ? downloads::SignatureVerdict::OtherRelease
                                                                       : downloads::SignatureVerdict::Signed;
      break;
    case Status::Bad:
      check.verdict = downloads::SignatureVerdict::Bad;
      break;
    case Status::KeyNotValid:
      check.verdict = downloads::SignatureVerdict::KeyNotValid;
      check.key_expired = finding.result.expired;
      break;
    case Status::UnknownKey:
      check.verdict =
          vendor_keys.empty() ? downloads::SignatureVerdict::NoVendorKey : downloads::SignatureVerdict::UnknownKey;
      break;
    case Status::NoSignature:
      check.verdict = downloads::SignatureVerdict::None;
      break;
  }
  return check;
}

}  // namespace korvela::verify
