#pragma once

#include <string>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include "media/write_job.h"

namespace korvela::ui {

// Texts of a write's progress as the window shows them.
// "1.2 GB of 4.7 GB", or "1.2 GB" while the total is not known.
std::string WriteBytesText(const media::WriteProgress& progress);
// "35.2 MB/s"; empty until there is a figure.
std::string WriteSpeedText(const media::WriteProgress& progress);
// "3 min 5 s left"; empty while not known.
std::string WriteTimeLeftText(const media::WriteProgress& progress);

// How far a write has come: the phase ("Writing..."), a progress bar, the
// bytes, the speed over the last seconds and the time left.
class WriteProgressView : public Gtk::Box {
 public:
  WriteProgressView();
  void Show(const media::WriteProgress& progress);
  // Shows a phase without figures ("Cancelling...").
  void ShowPhaseOnly(const std::string& text);

  Gtk::Label Phase;
  Gtk::ProgressBar Bar;
  Gtk::Label Bytes;
  Gtk::Label Speed;
  Gtk::Label TimeLeft;

 private:
  Gtk::Box figures_{Gtk::Orientation::HORIZONTAL, 12};
};

}  // namespace korvela::ui
