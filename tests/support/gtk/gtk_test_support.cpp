#include "gtk_test_support.h"

#include <gtk/gtk.h>
#include <glibmm/main.h>
#include <gdkmm/clipboard.h>
#include <gtkmm/application.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "app/gtk/resources.h"
#include "ui/style_sheet.h"

namespace korvela::test {

void InitGtkForTests() {
  static Glib::RefPtr<Gtk::Application> keeper =
      Gtk::Application::create("com.halvorsoft.KorvelaDownloader.Tests", Gio::Application::Flags::NON_UNIQUE);
  gtk_init();
  app::RegisterResources();
  ui::InstallStyleSheet();
}

bool SpinUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto context = Glib::MainContext::get_default();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    if (!context->iteration(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void SpinFor(std::chrono::milliseconds duration) {
  SpinUntil([] { return false; }, duration);
}

Bounds BoundsIn(const Gtk::Widget& widget, const Gtk::Widget& relative_to) {
  graphene_rect_t rect;
  if (!gtk_widget_compute_bounds(const_cast<GtkWidget*>(widget.gobj()), const_cast<GtkWidget*>(relative_to.gobj()),
                                 &rect)) {
    return {0, 0, 0, 0};
  }
  return {static_cast<int>(std::lround(rect.origin.x)), static_cast<int>(std::lround(rect.origin.y)),
          static_cast<int>(std::lround(rect.size.width)), static_cast<int>(std::lround(rect.size.height))};
}

std::optional<std::string> ReadClipboard(Gtk::Widget& widget) {
  std::optional<std::string> text;
  bool done = false;
  auto clipboard = widget.get_clipboard();
  clipboard->read_text_async([&](const Glib::RefPtr<Gio::AsyncResult>& result) {
    try {
      text = clipboard->read_text_finish(result);
    } catch (const Glib::Error&) {
    }
    done = true;
  });
  SpinUntil([&] { return done; }, std::chrono::seconds(5));
  return text;
}

bool Xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments;
  const bool ok = std::system(command.c_str()) == 0;
  if (!ok) ADD_FAILURE() << command;
  return ok;
}

}  // namespace korvela::test
