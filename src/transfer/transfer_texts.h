#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korvela::transfer {

// What a download's row says about a transfer of ours, in the user's words.

inline constexpr const char* kExpiredLinkReason = "The link has expired: open the vendor's page again to get a new one";
inline constexpr const char* kInsecureRedirectNote =
    "The server sent this download on from HTTPS to an unencrypted HTTP address.";
// A mirror's connection was sent on where no mirror is taken from; the
// mirror is left out for the rest of the download.
inline constexpr const char* kMirrorLeftHttpsNote =
    "A mirror was left out. It sent the download on from HTTPS to an unencrypted HTTP address.";
inline constexpr const char* kMirrorToLocalNetworkNote =
    "A mirror was left out. It sent the download on to an address on this computer or the local network.";
inline constexpr const char* kRestoredNote = "Not finished when the program last ran: Resume to go on.";
// Another window of the program (another instance) is downloading into the
// part: this one leaves it alone until it is free again.
inline constexpr const char* kInUseNote = "In use by another window of the program";
inline constexpr const char* kGoneNote = "Finished or cancelled in another window of the program.";
inline constexpr const char* kLetGoNote = "No longer in use by another window of the program: Resume to go on.";

std::string ReconnectingNote(int attempt);
std::string NotEnoughSpaceReason(std::uint64_t needed, std::uint64_t available);
std::string GaveUpReason(std::chrono::milliseconds without_progress);
// Why the part could not be written, from the errno of the failed write.
std::string WriteFailureReason(int error);
std::string RedirectLoopReason(long max_redirects);
std::string HttpRefusalReason(long status);
// Why a download could not start: no thread for it (`why` is the system's word).
std::string NoThreadReason(const std::string& why);
// The row's note when a server is held to one connection for the rest of a
// download; `why` starts in lower case.
std::string OneConnectionReason(const std::string& why);

}  // namespace korvela::transfer
