#include "theme/window_theme_switch.h"

#include <glib.h>

#include "core/exe_paths.h"
#include "theme/question_dialog.h"

namespace korvela::theme {
namespace {

ThemeSwitchSeams WithRealParts(ThemeSwitchSeams seams, Gtk::Window& window) {
  const std::string executable = core::ExecutablePath();
  if (!seams.question) seams.question = std::make_shared<GtkQuestionDialog>(&window);
  if (!seams.writer) seams.writer = std::make_shared<FilePreferenceWriter>(PreferenceFilePath(core::FolderOf(executable)));
  // The resolved path names the program file itself; "/proc/self/exe" would
  // only be needed if it could not be resolved.
  if (!seams.restarter) seams.restarter = std::make_shared<SpawnRestarter>(executable.empty() ? "/proc/self/exe" : executable);
  return seams;
}

}  // namespace

void SpawnRestarter::Restart() {
  gchar* argv[] = {executable_.data(), nullptr};
  // Without DO_NOT_REAP_CHILD the new instance is detached from this one and
  // needs no reaping; its descriptors other than the standard ones are closed.
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

WindowThemeSwitch::WindowThemeSwitch(Gtk::Window& window, Gtk::Button& switch_button, Gtk::Label& title_label,
                                     ThemeState& state, core::Desktop* desktop, ThemeSwitchSeams seams)
    : window_(window),
      switch_button_(switch_button),
      title_label_(title_label),
      state_(state),
      seams_(WithRealParts(std::move(seams), window)),
      switch_(state_, *this, *seams_.question, *seams_.writer, *seams_.restarter, desktop) {}

}  // namespace korvela::theme
