#include <string>

#include "core/web_address.h"
#include "transfer/download_run.h"
#include "transfer/link_header.h"
#include "transfer/mirror_choice.h"

// Where a new download's first request starts: the address its navigation
// set out for, when that is not the one the browser reached, and whether
// the way from there ends at the file.

namespace korvela::transfer::detail {

bool Run::StartsElsewhere() const {
  const std::string& start = setup_.request.start_address;
  return !start.empty() && core::IsWebAddress(start) &&
         MirrorChoice::Key(start) != MirrorChoice::Key(setup_.request.address);
}

// The way from the navigation's start must end at the file the browser was
// given, or at one of the mirrors the redirects named (a redirector picks
// one for each request): anything else (a page, another file) is not
// written, and the browser's address is asked instead.
bool Run::LandedOnTheFile(const Answer& answer) {
  if (answer.kind != Answer::Kind::Whole) return false;
  const std::string landed = MirrorChoice::Key(answer.address);
  if (landed.empty()) return false;
  if (landed == MirrorChoice::Key(setup_.request.address)) return true;
  for (const auto& duplicate : ReadLinkHeadersOnTheWay(answer.redirect_links).duplicates) {
    if (MirrorChoice::Key(duplicate.address) != landed) continue;
    // The rest of the download, its retries and its connections to the
    // original's host go where its data and validators come from.
    setup_.request.address = answer.address;
    Sink().State().address = core::AddressWithoutUserInfo(answer.address);
    return true;
  }
  return false;
}

}  // namespace korvela::transfer::detail
