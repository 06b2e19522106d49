#include "verify/signature_verdict.h"

#include <algorithm>

#include "verify/vendor_hosts.h"

namespace korvela::verify {

using Status = SignatureResult::Status;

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
      check.verdict = vouches ? downloads::SignatureVerdict::Signed : downloads::SignatureVerdict::OtherVendor;
      break;
    case Status::Bad:
      check.verdict = downloads::SignatureVerdict::Bad;
      break;
    case Status::KeyNotValid:
      check.verdict = downloads::SignatureVerdict::KeyNotValid;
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
