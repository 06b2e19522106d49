#include "transfer/piece_failures.h"

#include <gtest/gtest.h>

namespace korvela::transfer {
namespace {

using Action = PieceFailures::Action;

TEST(PieceFailures, AMirrorThatDamagesAPieceIsDropped) {
  PieceFailures failures;
  const auto first = failures.PieceFailed(3, "https://m.example/i.iso", false);
  EXPECT_EQ(first.action, Action::DropSourceAndRefetch);
  EXPECT_EQ(first.reason, "It sent a damaged piece (piece 4).");
  // Another piece damaged by another mirror: that one goes too.
  EXPECT_EQ(failures.PieceFailed(7, "https://n.example/i.iso", false).action, Action::DropSourceAndRefetch);
}

TEST(PieceFailures, TheOriginalIsAskedAgainNotDropped) {
  PieceFailures failures;
  EXPECT_EQ(failures.PieceFailed(0, "https://o.example/i.iso", true).action, Action::Refetch);
}

TEST(PieceFailures, APieceBadFromTwoSourcesOrTwiceFromOneMeansTheListIsWrong) {
  for (const bool same_source : {false, true}) {
    PieceFailures failures;
    EXPECT_EQ(failures.PieceFailed(5, "https://m.example/i.iso", false).action, Action::DropSourceAndRefetch);
    const auto second =
        failures.PieceFailed(5, same_source ? "https://m.example/i.iso" : "https://o.example/i.iso", !same_source);
    EXPECT_EQ(second.action, Action::DistrustHashes) << same_source;
    EXPECT_EQ(second.reason,
              "The mirror list's piece hashes do not match what the servers send: going on from the original "
              "address with one connection.");
    EXPECT_EQ(failures.Failures(), 2u);
  }
}

TEST(SourcesText, SaysNothingNewForOneConnectionToTheOriginal) {
  EXPECT_EQ(SourcesText(1, 0), "");
  EXPECT_EQ(SourcesText(0, 0), "");
  EXPECT_EQ(SourcesText(2, 0), "2 connections");
  EXPECT_EQ(SourcesText(4, 2), "4 connections, 2 mirrors");
  EXPECT_EQ(SourcesText(1, 1), "1 connection, 1 mirror");
}

}  // namespace
}  // namespace korvela::transfer
