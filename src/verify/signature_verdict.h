#pragma once

#include <string>
#include <vector>

#include "downloads/checksum_check.h"
#include "verify/checksum_lookup.h"
#include "verify/pinned_keys.h"

namespace korvela::verify {

// The verdict on a signature found for a download whose vendor is known by
// `hosts` (the download page's host and the host the page linked): a key
// vouches only for its own vendor's hosts, so a good signature by another
// vendor's key is not this vendor's, and a signature by a key not pinned is
// unknown only where this vendor has a key pinned at all.
downloads::SignatureCheck SignatureVerdictFor(const SignatureFinding& finding, bool over_image, const KeyRing& keys,
                                              const std::vector<std::string>& hosts);

}  // namespace korvela::verify
