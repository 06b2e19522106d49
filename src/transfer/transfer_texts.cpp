#include "transfer/transfer_texts.h"

#include <cerrno>
#include <cstring>

#include "downloads/downloads.h"

namespace korvela::transfer {

std::string OneConnectionReason(const std::string& why) { return "Downloading over one connection: " + why + "."; }

std::string ReconnectingNote(int attempt) { return "Reconnecting (try " + std::to_string(attempt) + ")..."; }

std::string NotEnoughSpaceReason(std::uint64_t needed, std::uint64_t available) {
  return "Not enough free space: " + downloads::FormatBytes(needed) + " needed, " + downloads::FormatBytes(available) +
         " free";
}

std::string GaveUpReason(std::chrono::milliseconds without_progress) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(without_progress).count();
  const std::string span =
      minutes >= 2 ? std::to_string(minutes) + " minutes"
      : minutes == 1
          ? std::string("a minute")
          : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(without_progress).count()) + " seconds";
  return "The server sent nothing for " + span + ". The data so far is kept: Resume to try again.";
}

std::string WriteFailureReason(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "The download folder is full. The data so far is kept: free some space, then Resume.";
    case EROFS:
    case EACCES:
    case EPERM:
      return "The download folder cannot be written to any more. The data so far is kept: Resume once it can.";
    default:
      return std::string("The file could not be written (") + std::strerror(error) +
             "). The data so far is kept: Resume to try again.";
  }
}

std::string RedirectLoopReason(long max_redirects) {
  return "The server kept sending the download on to other addresses (more than " + std::to_string(max_redirects) +
         " times), so it cannot be fetched.";
}

std::string HttpRefusalReason(long status) {
  return "The server refused the download (HTTP " + std::to_string(status) + ").";
}

std::string NoThreadReason(const std::string& why) {
  return "The download could not be started: the system gives the program no more threads (" + why +
         "). Resume it once other downloads have finished.";
}

}  // namespace korvela::transfer
