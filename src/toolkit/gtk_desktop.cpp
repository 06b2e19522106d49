#include "toolkit/gtk_desktop.h"

#include <giomm/appinfo.h>
#include <glibmm/error.h>
#include <glibmm/main.h>
#include <sigc++/adaptors/track_obj.h>

#include <memory>

namespace korvela::toolkit {

bool OpenWithDefaultHandler(const std::string& uri) {
  try {
    return Gio::AppInfo::launch_default_for_uri(uri);
  } catch (const Glib::Error&) {
    return false;
  }
}

bool GtkDesktop::OpenUri(const std::string& uri) { return OpenWithDefaultHandler(uri); }

void GtkDesktop::ShowMessage(const std::string& text) {
  auto& dialog = open_messages_.Keep(
      std::make_unique<Gtk::MessageDialog>(text, false, Gtk::MessageType::OTHER, Gtk::ButtonsType::OK, true));
  if (parent_) dialog.set_transient_for(*parent_);
  dialog.set_hide_on_close(true);
  auto* raw = &dialog;
  raw->signal_response().connect([this, raw](int) {
    raw->hide();
    open_messages_.Release(raw);
  });
  // A message asked for while its parent is still being shown must come up
  // after the parent, or it would open underneath it. The dialog may be gone
  // by then, with the desktop that owns it.
  Glib::signal_idle().connect_once(sigc::track_obj([raw] { raw->present(); }, *raw));
}

}  // namespace korvela::toolkit
