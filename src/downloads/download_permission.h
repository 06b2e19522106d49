#pragma once

#include <deque>
#include <string>

namespace korvela::downloads {

// Which downloads a page may start by itself. What the user asked for (a
// click in the page, a catalogue choice) always starts; of what a page
// starts on its own, only the first download per page does, and the rest
// wait for the user's permission, as in other browsers. Otherwise a page
// with many frames could fill the download folder without a click.
//
// A page here is one the user opened. A navigation that ends as a download
// opens no page (the old one stays on screen), and a page that a page
// opened by itself (a script, a refresh) is the same page for this rule:
// otherwise a page that keeps navigating itself, to attachments or to pages
// of its own that each start one, would start downloads without end.
class DownloadPermission {
 public:
  // A page the user opened is now shown.
  void UserOpenedPage() { page_started_download_ = false; }
  // The user asked for this address (it may still turn into a download).
  void UserAsked(const std::string& address);
  // A response for this address (the one its navigation set out for, before
  // redirects) turns into a download: true when it may start now, false
  // when it has to wait for the user.
  bool MayStart(const std::string& address);
  // Whether the user asked for this address; the answer is given once. The
  // engine, which sees the clicks, keeps this half of the rule, and the
  // download service the count per page (a new page's serial stands for
  // UserOpenedPage).
  bool TakeAsked(const std::string& address);

 private:
  // Only the last few requests matter; a page cannot grow this.
  static constexpr std::size_t kRemembered = 32;
  std::deque<std::string> asked_;
  bool page_started_download_ = false;
};

}  // namespace korvela::downloads
