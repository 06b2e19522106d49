#include "ui/checksum_panel.h"

#include <gdkmm/clipboard.h>
#include <glibmm/main.h>

#include "toolkit/accessible_text.h"
#include "verify/checksum_text.h"
#include "verify/pinned_keys.h"

namespace korvela::ui {
namespace {

using downloads::ChecksumVerdict;
using downloads::SignatureVerdict;

constexpr const char* kMismatchClass = "checksum-mismatch";
constexpr const char* kVerifiedClass = "checksum-verified";

void SetClass(Gtk::Widget& widget, const char* css_class, bool on) {
  if (on) {
    widget.add_css_class(css_class);
  } else {
    widget.remove_css_class(css_class);
  }
}

}  // namespace

std::string ChecksumVerdictText(const downloads::DownloadItem& item) {
  const auto& check = item.Checksum();
  switch (check.verdict) {
    case ChecksumVerdict::Pending:
      return kChecksumPendingText;
    case ChecksumVerdict::Verified:
      // "Verified" only for the vendor's own checksum: anyone can publish
      // one beside a file of their own.
      if (!check.from_vendor) {
        const std::string host = check.published_on.empty() ? "another site" : check.published_on;
        return check.algorithm + kPublishedOnText + host + (check.weak ? kWeakCheckNote : "");
      }
      return check.weak ? check.algorithm + kWeakCheckSuffix : check.algorithm + " verified";
    case ChecksumVerdict::Mismatch:
      return check.algorithm + " mismatch";
    case ChecksumVerdict::NotFound:
      return kChecksumNotFoundText;
    case ChecksumVerdict::Unavailable:
      return check.algorithm + " could not be computed: " + check.detail;
  }
  return {};
}

std::string SignatureVerdictText(const downloads::DownloadItem& item) {
  const auto& check = item.Checksum();
  const auto& signature = check.signature;
  if (check.verdict == ChecksumVerdict::Pending) return {};
  const std::string key = signature.key_name + " (" + verify::ShortFingerprint(signature.fingerprint) + ")";
  switch (signature.verdict) {
    case SignatureVerdict::NotLookedFor:
      return {};
    case SignatureVerdict::None:
      return kSignatureNoneText;
    case SignatureVerdict::Signed:
      // A genuine list does not make a file that differs from it genuine.
      if (check.verdict == ChecksumVerdict::Mismatch) {
        return "The checksum list is signed by " + key + ", but this file does not match it";
      }
      return "Signed by " + key;
    case SignatureVerdict::Bad:
      return kSignatureBadText;
    case SignatureVerdict::UnknownKey:
      return kSignatureUnknownKeyText;
    case SignatureVerdict::NoVendorKey:
      return kSignatureNoVendorKeyText;
    case SignatureVerdict::OtherVendor:
      return "Signed by a key of another vendor: " + key;
    case SignatureVerdict::KeyNotValid:
      if (signature.key_expired) return "Signed by an expired key: " + key;
      return "Signed by a revoked or expired key: " + key;
    case SignatureVerdict::OtherRelease:
      return "Signed by a key of another release: " + key;
  }
  return {};
}

ChecksumPanel::ChecksumPanel(std::shared_ptr<downloads::DownloadItem> item)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), item_(std::move(item)) {
  add_css_class("checksum-panel");
  caption_.set_xalign(0);
  Sha256.set_xalign(0);
  Sha256.set_selectable(true);
  Sha256.set_hexpand(true);
  Sha256.set_wrap(true);
  Sha256.set_wrap_mode(Pango::WrapMode::CHAR);
  Sha256.add_css_class("checksum-value");
  CopyButton.set_tooltip_text("Copy the SHA-256 to the clipboard");
  digest_line_.append(caption_);
  digest_line_.append(Sha256);
  digest_line_.append(CopyButton);

  Verdict.set_xalign(0);
  Source.set_xalign(0);
  Source.set_selectable(true);
  Source.set_hexpand(true);
  Source.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  verdict_line_.append(Verdict);
  verdict_line_.append(Source);
  Signature.set_xalign(0);
  Signature.set_wrap(true);
  Signature.set_selectable(true);

  for (auto* label : {&Expected, &Actual}) {
    label->set_xalign(0);
    label->set_selectable(true);
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::CHAR);
    label->add_css_class(kMismatchClass);
    label->add_css_class("checksum-value");
  }

  PasteEntry.set_hexpand(true);
  PasteEntry.set_placeholder_text("Paste a published SHA-256 to compare");
  toolkit::SetAccessibleName(PasteEntry, "Published SHA-256 to compare");
  CompareResult.set_xalign(0);
  CompareResult.set_wrap(true);
  CompareResult.set_visible(false);
  compare_line_.append(PasteEntry);
  compare_line_.append(CompareButton);

  append(digest_line_);
  append(verdict_line_);
  append(Signature);
  append(Expected);
  append(Actual);
  append(compare_line_);
  append(CompareResult);

  CopyButton.signal_clicked().connect(sigc::mem_fun(*this, &ChecksumPanel::CopySha256));
  CompareButton.signal_clicked().connect(sigc::mem_fun(*this, &ChecksumPanel::ComparePasted));
  PasteEntry.signal_activate().connect(sigc::mem_fun(*this, &ChecksumPanel::ComparePasted));
  // A result answers the text it was given; an edit makes it stale.
  PasteEntry.signal_changed().connect([this] { CompareResult.set_visible(false); });
  Refresh();
}

ChecksumPanel::~ChecksumPanel() { copied_timer_.disconnect(); }

void ChecksumPanel::Refresh() {
  const auto& item = *item_;
  set_visible(item.State() == downloads::DownloadState::Completed);
  const auto& check = item.Checksum();
  const bool known = !item.Sha256().empty();
  Sha256.set_text(item.Sha256());
  CopyButton.set_sensitive(known);
  CompareButton.set_sensitive(known);
  PasteEntry.set_sensitive(known);

  Verdict.set_text(ChecksumVerdictText(item));
  const bool mismatch = check.verdict == ChecksumVerdict::Mismatch;
  SetClass(Verdict, kMismatchClass, mismatch || check.verdict == ChecksumVerdict::Unavailable);
  SetClass(Verdict, kVerifiedClass, check.verdict == ChecksumVerdict::Verified && !check.weak && check.from_vendor);
  const bool sourced = check.verdict == ChecksumVerdict::Verified || mismatch;
  Source.set_text(sourced ? check.source : "");
  Source.set_tooltip_text(sourced ? check.source : "");
  Source.set_visible(sourced);
  Expected.set_text(mismatch ? "Expected: " + check.expected : "");
  Actual.set_text(mismatch ? "Actual:   " + (check.actual.empty() ? item.Sha256() : check.actual) : "");

  const auto signature = SignatureVerdictText(item);
  const auto verdict = check.signature.verdict;
  const bool signed_ok = verdict == SignatureVerdict::Signed && !mismatch;
  const bool signature_failed = verdict == SignatureVerdict::Bad || verdict == SignatureVerdict::KeyNotValid ||
                                verdict == SignatureVerdict::OtherRelease ||
                                (verdict == SignatureVerdict::Signed && mismatch);
  Signature.set_text(signature);
  Signature.set_visible(!signature.empty());
  Signature.set_tooltip_text(check.signature.source);
  SetClass(Signature, kVerifiedClass, signed_ok);
  SetClass(Signature, kMismatchClass, signature_failed);
  Expected.set_visible(mismatch);
  Actual.set_visible(mismatch);
}

void ChecksumPanel::CopySha256() {
  if (item_->Sha256().empty()) return;
  get_clipboard()->set_text(item_->Sha256());
  CopyButton.set_label("Copied");
  copied_timer_.disconnect();
  copied_timer_ = Glib::signal_timeout().connect(
      [this] {
        CopyButton.set_label("Copy");
        return false;
      },
      kChecksumCopiedMs);
}

void ChecksumPanel::ComparePasted() {
  const auto& actual = item_->Sha256();
  if (actual.empty()) return;
  const auto pasted = verify::PastedChecksum(std::string(PasteEntry.get_text()));
  const bool matches = pasted && *pasted == actual;
  CompareResult.set_text(!pasted ? kPastedInvalidText : matches ? kPastedMatchText : kPastedMismatchText);
  SetClass(CompareResult, kMismatchClass, pasted && !matches);
  SetClass(CompareResult, kVerifiedClass, matches);
  CompareResult.set_visible(true);
}

}  // namespace korvela::ui
