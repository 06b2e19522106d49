#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace korvela::browser {

// Who asked for a navigation: the program (a catalogue choice), the user in
// the page (a click), or the page by itself (a script, a refresh).
enum class NavigationAsker { Program, UserInPage, Page };

// The address each navigation of a view set out for, before the servers'
// redirects took it elsewhere, and who asked for it. The engine reports its
// decisions (a navigation to an address, or a redirect of one under way)
// and which of them became the page's load; a download is then traced back
// to where its navigation started, however it was started.
class NavigationTrail {
 public:
  struct Navigation {
    std::string start;    // the address asked for
    std::string current;  // where the redirects have led it so far
    NavigationAsker asker = NavigationAsker::Page;
    bool ByUser() const { return asker != NavigationAsker::Page; }
  };

  // A navigation to `address` is under way, in the page or in a frame.
  void Started(const std::string& address, NavigationAsker asker);
  // A server redirected a navigation to `address`. The engine does not say
  // which one: the one started or redirected last is taken.
  void Redirected(const std::string& address);

  // The page's own load began: the navigation started last is the page's
  // (the engine decides on it just before), unless none is waiting, as for
  // a load the engine starts by itself; then it is one to `address`.
  void PageLoadStarted(const std::string& address);
  // The page's load was redirected to `address`.
  void PageRedirected(const std::string& address);
  const std::optional<Navigation>& PageNavigation() const { return page_; }

  // The navigation now at `address`: the page's, when `page` (the engine
  // says whether a response is the page's own), else the frame's started
  // or redirected last. A navigation not seen is taken to have started at
  // `address`, by the page.
  Navigation NavigationAt(const std::string& address, bool page) const;

 private:
  // Only the last few matter; a page cannot grow this.
  static constexpr std::size_t kRemembered = 32;
  struct Entry {
    Navigation navigation;
    bool taken_by_page = false;
  };
  std::deque<Entry> recent_;
  std::optional<Navigation> page_;
};

}  // namespace korvela::browser
