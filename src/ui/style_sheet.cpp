#include "ui/style_sheet.h"

#include <adwaita.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace korvela::ui {
namespace {

// The colours that the dark look needs instead of the light look's: text
// that stands out from a light background can vanish on a dark one.
Glib::RefPtr<Gtk::CssProvider>& DarkProvider() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  return provider;
}

void FollowDarkLook(AdwStyleManager* manager) {
  auto display = Gdk::Display::get_default();
  if (!display) return;
  auto& dark = DarkProvider();
  if (adw_style_manager_get_dark(manager)) {
    Gtk::StyleContext::add_provider_for_display(display, dark, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  } else {
    Gtk::StyleContext::remove_provider_for_display(display, dark);
  }
}

}  // namespace

void InstallStyleSheet() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (!provider) {
    provider = Gtk::CssProvider::create();
    provider->load_from_resource("/com/halvorsoft/korvela/style.css");
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // The dark look comes from the platform style, which exists once it has
  // been set up; then the dark colours follow it, also when it changes.
  if (DarkProvider() || !adw_is_initialized()) return;
  DarkProvider() = Gtk::CssProvider::create();
  DarkProvider()->load_from_resource("/com/halvorsoft/korvela/style-dark.css");
  AdwStyleManager* manager = adw_style_manager_get_default();
  g_signal_connect(manager, "notify::dark",
                   G_CALLBACK(+[](AdwStyleManager* changed, GParamSpec*, gpointer) { FollowDarkLook(changed); }),
                   nullptr);
  FollowDarkLook(manager);
}

}  // namespace korvela::ui
