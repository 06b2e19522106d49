#include "browser/navigation_trail.h"

namespace korvela::browser {

void NavigationTrail::Started(const std::string& address, NavigationAsker asker) {
  recent_.push_back({{address, address, asker}, false});
  if (recent_.size() > kRemembered) recent_.pop_front();
}

void NavigationTrail::Redirected(const std::string& address) {
  if (recent_.empty()) {
    Started(address, NavigationAsker::Page);
    return;
  }
  recent_.back().navigation.current = address;
}

void NavigationTrail::PageLoadStarted(const std::string& address) {
  if (!recent_.empty() && !recent_.back().taken_by_page) {
    recent_.back().taken_by_page = true;
    page_ = recent_.back().navigation;
    return;
  }
  page_ = Navigation{address, address, NavigationAsker::Page};
}

void NavigationTrail::PageRedirected(const std::string& address) {
  if (page_) page_->current = address;
}

NavigationTrail::Navigation NavigationTrail::NavigationAt(const std::string& address, bool page) const {
  if (page && page_ && page_->current == address) return *page_;
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->navigation.current == address) return it->navigation;
  }
  return {address, address, NavigationAsker::Page};
}

}  // namespace korvela::browser
