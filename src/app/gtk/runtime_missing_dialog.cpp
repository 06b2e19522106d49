#include "app/gtk/runtime_missing_dialog.h"

#include <gtk/gtk.h>
#include <gtkmm/messagedialog.h>
#include <glibmm/main.h>

#include "toolkit/accessible_text.h"
#include "toolkit/gtk_desktop.h"
#include "ui/renderer_choice.h"

namespace korvela::app {

void RuntimeMissingDialog::ShowRuntimeMissingMessage() {
  ShowMessageBeforeStart(browser::kRuntimeMissingCaption, browser::kRuntimeMissingMessage);
}

void ShowMessageBeforeStart(const std::string& caption, const std::string& text) {
  // The message comes before the application's own start-up, so the display
  // is opened here; the application's start-up later finds it open.
  gtk_init();
  ui::ChooseRendererForDisplay();
  Gtk::MessageDialog dialog(text, false, Gtk::MessageType::OTHER, Gtk::ButtonsType::OK, true);
  dialog.set_title(caption);
  // A dialog's button would be read as its caption twice.
  if (auto* ok = dialog.get_widget_for_response(Gtk::ResponseType::OK)) toolkit::ReplaceAccessibleName(*ok, "OK");
  auto loop = Glib::MainLoop::create();
  dialog.signal_response().connect([&](int) { loop->quit(); });
  dialog.signal_close_request().connect(
      [&] {
        loop->quit();
        return false;
      },
      false);
  dialog.present();
  loop->run();
  dialog.hide();
}

bool RuntimeMissingDialog::OpenRuntimePage(const std::string& uri) { return toolkit::OpenWithDefaultHandler(uri); }

}  // namespace korvela::app
