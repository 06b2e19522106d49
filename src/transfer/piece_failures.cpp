#include "transfer/piece_failures.h"

namespace korvela::transfer {

PieceFailures::Decision PieceFailures::PieceFailed(std::size_t index, const std::string& source, bool original) {
  ++failures_;
  std::multiset<std::string>& sources = by_piece_[index];
  sources.insert(source);
  const bool twice_from_one = sources.count(source) > 1;
  const bool from_two = sources.size() > sources.count(source);
  if (twice_from_one || from_two) {
    return {Action::DistrustHashes,
            "The mirror list's piece hashes do not match what the servers send: going on from the original address "
            "with one connection."};
  }
  if (original) return {Action::Refetch, {}};
  return {Action::DropSourceAndRefetch, "It sent a damaged piece (piece " + std::to_string(index + 1) + ")."};
}

std::string SourcesText(int connections, int mirrors) {
  if (connections <= 1 && mirrors <= 0) return {};
  std::string text = std::to_string(connections) + (connections == 1 ? " connection" : " connections");
  if (mirrors > 0) text += ", " + std::to_string(mirrors) + (mirrors == 1 ? " mirror" : " mirrors");
  return text;
}

}  // namespace korvela::transfer
