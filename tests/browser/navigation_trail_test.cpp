// Where a download's navigation set out for, traced back through the
// engine's decisions.

#include "browser/navigation_trail.h"

#include <gtest/gtest.h>

namespace korvela::browser {
namespace {

TEST(NavigationTrail, TracesThePagesRedirectsBackToWhereItsNavigationStarted) {
  NavigationTrail trail;
  trail.Started("https://vendor.example/iso/Current.iso", NavigationAsker::Page);
  // A script's navigation: the engine reports the old page's address.
  trail.PageLoadStarted("https://vendor.example/download/");
  trail.Redirected("https://mirror.example/iso/Snapshot.iso");
  trail.PageRedirected("https://mirror.example/iso/Snapshot.iso");
  const auto found = trail.NavigationAt("https://mirror.example/iso/Snapshot.iso", true);
  EXPECT_EQ(found.start, "https://vendor.example/iso/Current.iso");
  EXPECT_FALSE(found.ByUser());
}

TEST(NavigationTrail, ThePagesLoadIsNotTakenForAFramesAndBack) {
  NavigationTrail trail;
  trail.Started("https://vendor.example/get", NavigationAsker::Program);
  trail.PageLoadStarted("https://vendor.example/get");
  // A frame starts meanwhile, and the page's redirect is taken for the
  // frame's: the page's own report sets it right.
  trail.Started("https://ads.example/frame", NavigationAsker::Page);
  trail.Redirected("https://mirror.example/x.iso");
  trail.PageRedirected("https://mirror.example/x.iso");
  const auto page = trail.NavigationAt("https://mirror.example/x.iso", true);
  EXPECT_EQ(page.start, "https://vendor.example/get");
  EXPECT_EQ(page.asker, NavigationAsker::Program);

  // A frame's response is traced through the frames' navigations.
  trail.Started("https://vendor.example/frame.iso", NavigationAsker::UserInPage);
  trail.Redirected("https://mirror.example/frame.iso");
  const auto frame = trail.NavigationAt("https://mirror.example/frame.iso", false);
  EXPECT_EQ(frame.start, "https://vendor.example/frame.iso");
  EXPECT_EQ(frame.asker, NavigationAsker::UserInPage);
}

TEST(NavigationTrail, ALoadWithoutADecisionAndAnAddressNeverSeenStartWhereTheyAre) {
  NavigationTrail trail;
  trail.Started("https://vendor.example/", NavigationAsker::Program);
  trail.PageLoadStarted("https://vendor.example/");
  // The engine's own reload: no decision came before it.
  trail.PageLoadStarted("https://vendor.example/");
  ASSERT_TRUE(trail.PageNavigation());
  EXPECT_FALSE(trail.PageNavigation()->ByUser());
  const auto unseen = trail.NavigationAt("https://elsewhere.example/x.iso", false);
  EXPECT_EQ(unseen.start, "https://elsewhere.example/x.iso");
  EXPECT_EQ(unseen.asker, NavigationAsker::Page);
}

}  // namespace
}  // namespace korvela::browser
