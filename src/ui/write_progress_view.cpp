#include "ui/write_progress_view.h"

#include <algorithm>
#include <cmath>

#include "media/drive.h"
#include "toolkit/accessible_text.h"
#include "ui/time_left_text.h"

namespace korvela::ui {

std::string WriteBytesText(const media::WriteProgress& progress) {
  std::string text = media::DriveSizeText(progress.bytes);
  if (progress.total) text += " of " + media::DriveSizeText(*progress.total);
  return text;
}

std::string WriteSpeedText(const media::WriteProgress& progress) {
  if (progress.bytes_per_second <= 0) return {};
  return media::DriveSizeText(static_cast<std::uint64_t>(progress.bytes_per_second)) + "/s";
}

std::string WriteTimeLeftText(const media::WriteProgress& progress) {
  return progress.time_left ? TimeLeftText(*progress.time_left) : std::string();
}

WriteProgressView::WriteProgressView() : Gtk::Box(Gtk::Orientation::VERTICAL, 6) {
  Phase.set_name("WritePhase");
  Phase.set_xalign(0);
  Phase.add_css_class("heading");
  Bar.set_name("WriteProgress");
  Bar.set_hexpand(true);
  toolkit::SetAccessibleName(Bar, "Progress");
  const std::pair<Gtk::Label*, const char*> figures[] = {
      {&Bytes, "Written"}, {&Speed, "Speed"}, {&TimeLeft, "Time left"}};
  for (const auto& [label, name] : figures) {
    label->set_xalign(0);
    // Figures of one width, so a new text does not make the window lay
    // itself out again.
    label->add_css_class("numeric");
    toolkit::SetAccessibleName(*label, name);
    figures_.append(*label);
  }
  Bytes.set_width_chars(20);
  Speed.set_width_chars(11);
  TimeLeft.set_hexpand(true);
  append(Phase);
  append(Bar);
  append(figures_);
}

void WriteProgressView::Show(const media::WriteProgress& progress) {
  Phase.set_text(media::PhaseText(progress.phase));
  Bytes.set_text(progress.bytes > 0 || progress.total ? WriteBytesText(progress) : std::string());
  Speed.set_text(WriteSpeedText(progress));
  TimeLeft.set_text(WriteTimeLeftText(progress));
  std::string value_text = Phase.get_text();
  if (progress.fraction) {
    Bar.set_fraction(std::clamp(*progress.fraction, 0.0, 1.0));
    value_text = std::to_string(static_cast<int>(std::lround(Bar.get_fraction() * 100))) + " %";
  } else {
    // A phase without figures (the final flush, the password prompt) still
    // shows that something happens.
    Bar.pulse();
  }
  toolkit::SetProgressValue(Bar, Bar.get_fraction(), value_text);
}

void WriteProgressView::ShowPhaseOnly(const std::string& text) {
  Phase.set_text(text);
  Speed.set_text({});
  TimeLeft.set_text({});
}

}  // namespace korvela::ui
