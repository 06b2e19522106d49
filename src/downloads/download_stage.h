#pragma once

namespace korvela::downloads {

// Where the transfer of a download stands, as the windows show it. Running:
// data is coming or the transfer is about to reconnect. Paused: the user (or
// a fault that the user can mend, such as a full disk) stopped it and its
// data is kept for Resume. Waiting: a page started it without the user's
// click, and it waits for "Allow" or "Block".
enum class DownloadState { Running, Paused, Waiting, Completed, Failed, Cancelled };

// The whole life of a download, transfer and check together: what the
// state says, with a finished download's check told apart from its end.
enum class DownloadStage {
  Waiting,      // for the user's permission
  Downloading,  // data is coming, or a reconnection is due
  Paused,       // the data so far is kept for Resume
  Verifying,    // all data is in; the published checksum is still awaited
  Done,         // all data is in and the check has its verdict
  // The stages of writing a finished image to a drive go here, after Done:
  // the writer's own progress, then its end.
  Failed,
  Cancelled,
};

}  // namespace korvela::downloads
