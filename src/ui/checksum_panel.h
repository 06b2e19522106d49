#pragma once

#include <memory>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <sigc++/connection.h>

#include "downloads/downloads.h"

namespace korvela::ui {

// The verdicts as the downloads dialog words them.
inline constexpr const char* kChecksumVerifiedText = "SHA-256 verified";
inline constexpr const char* kChecksumMismatchText = "SHA-256 mismatch";
inline constexpr const char* kChecksumNotFoundText = "No published checksum found";
inline constexpr const char* kChecksumPendingText = "Checking SHA-256…";
inline constexpr const char* kPastedMatchText = "The pasted checksum matches.";
inline constexpr const char* kPastedMismatchText = "The pasted checksum does not match.";
inline constexpr const char* kPastedInvalidText = "That is not a SHA-256 checksum (64 hex digits).";
inline constexpr const char* kWeakCheckSuffix = " matches (a weak check: it finds damage, not tampering)";
// A match with a checksum that a host other than the vendor's published:
// "SHA-256 matches the checksum published on mirror.example".
inline constexpr const char* kPublishedOnText = " matches the checksum published on ";
inline constexpr const char* kWeakCheckNote = " (a weak check: it finds damage, not tampering)";
inline constexpr const char* kSignatureNoneText = "No signature published";
inline constexpr const char* kSignatureBadText = "Signature does not match";
inline constexpr const char* kSignatureUnknownKeyText = "Signed by an unknown key";
inline constexpr const char* kSignatureNoVendorKeyText = "Signature not checked: no key for this vendor";
// How long the copy button says "Copied" after a click.
inline constexpr unsigned int kChecksumCopiedMs = 1500;

std::string ChecksumVerdictText(const downloads::DownloadItem& item);
// The signature's verdict; empty when none was looked for.
std::string SignatureVerdictText(const downloads::DownloadItem& item);

// A finished download's SHA-256 and its verdicts (the published checksum's
// and the vendor's signature's), with a copy button and a box to compare a
// checksum that the user pastes. Hidden until the download is complete.
class ChecksumPanel : public Gtk::Box {
 public:
  explicit ChecksumPanel(std::shared_ptr<downloads::DownloadItem> item);
  ~ChecksumPanel() override;
  void Refresh();

  // The user's actions, as the buttons (and Enter in the box) call them.
  void CopySha256();
  void ComparePasted();

  Gtk::Label Sha256;  // the file's SHA-256, selectable; empty until known
  Gtk::Button CopyButton{"Copy"};
  Gtk::Label Verdict;
  Gtk::Label Source;     // the checksum file's (or page's) address
  Gtk::Label Signature;  // the signature's verdict
  Gtk::Label Expected;
  Gtk::Label Actual;
  Gtk::Entry PasteEntry;
  Gtk::Button CompareButton{"Compare"};
  Gtk::Label CompareResult;

 private:
  std::shared_ptr<downloads::DownloadItem> item_;
  Gtk::Box digest_line_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Label caption_{"SHA-256:"};
  Gtk::Box verdict_line_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Box compare_line_{Gtk::Orientation::HORIZONTAL, 6};
  sigc::connection copied_timer_;
};

}  // namespace korvela::ui
