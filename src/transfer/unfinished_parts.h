#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "downloads/inflight_folder.h"
#include "transfer/transfer_state.h"

namespace korvela::transfer {

// An unfinished download of ours in an in-flight folder, as a restore or a
// new download of the same file finds it.
struct Unfinished {
  std::string part_name;
  TransferState state;
  downloads::FileIdentity identity;
  // The bytes its state vouches for.
  std::uint64_t length = 0;
  // A download, here or in another window of the program, writes it now.
  bool in_use = false;
};

// The unfinished downloads in an in-flight folder: parts with a state file
// of ours beside them, by name. Anything else there is left alone.
std::vector<Unfinished> ListUnfinished(const downloads::InFlightFolder& folder);

}  // namespace korvela::transfer
