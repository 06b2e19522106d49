#include "ui/style_sheet.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace korvela::ui {

void InstallStyleSheet() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (provider) return;
  provider = Gtk::CssProvider::create();
  provider->load_from_resource("/com/halvorsoft/korvela/style.css");
  Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace korvela::ui
