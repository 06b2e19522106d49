#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace korvela::transfer {

// What to do when a piece fails its check. A metalink's piece hash only
// tells transport damage, and the metalink itself can be wrong: a piece that
// fails from two sources, or twice from one, says more about the list than
// about the sources.
class PieceFailures {
 public:
  enum class Action {
    // Fetch the piece again; the source stays.
    Refetch,
    // Fetch the piece again from another source; the source that sent it
    // is dropped for this download (`reason` says why).
    DropSourceAndRefetch,
    // The piece hashes are not to be trusted: stop checking pieces, go on
    // from the original address with one connection, and let the whole
    // file's check give the verdict (`reason` says so in the row).
    DistrustHashes,
  };
  struct Decision {
    Action action = Action::Refetch;
    std::string reason;
  };

  // Piece `index` as sent by `source` (the address of a mirror, compared as
  // MirrorChoice::Key does) failed its check; `original` says whether that
  // source is the download's original address.
  Decision PieceFailed(std::size_t index, const std::string& source, bool original);

  std::size_t Failures() const { return failures_; }

 private:
  std::map<std::size_t, std::multiset<std::string>> by_piece_;
  std::size_t failures_ = 0;
};

// The row's word on the sources of a download: "4 connections, 2 mirrors",
// "2 connections", "1 connection, 1 mirror"; empty for one connection to
// the original address, the download of before, about which the row says
// nothing new.
std::string SourcesText(int connections, int mirrors);

}  // namespace korvela::transfer
