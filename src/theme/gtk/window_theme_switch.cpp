#include "theme/gtk/window_theme_switch.h"

#include <glib.h>

#include "core/exe_paths.h"
#include "theme/gtk/question_asker.h"
#include "toolkit/glib_ptr.h"

namespace korvela::theme {
namespace {

ThemeSwitchSeams WithRealParts(ThemeSwitchSeams seams, Gtk::Window& window) {
  const std::string executable = core::ExecutablePath();
  if (!seams.question) seams.question = std::make_shared<GtkQuestionDialog>(&window);
  if (!seams.writer)
    seams.writer = std::make_shared<FilePreferenceWriter>(PreferenceFilePath(core::FolderOf(executable)));
  // The resolved path names the program file itself; "/proc/self/exe" would
  // only be needed if it could not be resolved.
  if (!seams.restarter)
    seams.restarter = std::make_shared<SpawnRestarter>(executable.empty() ? "/proc/self/exe" : executable);
  return seams;
}

}  // namespace

RestartOutcome SpawnRestarter::Restart() {
  // The kernel names a program file that was replaced or removed since it
  // started "PATH (deleted)"; there is nothing to start under that name.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (executable_.size() > kDeleted.size() && executable_.ends_with(kDeleted)) {
    return {false, "El archivo del programa " + executable_.substr(0, executable_.size() - kDeleted.size()) +
                       " fue reemplazado o borrado."};
  }
  gchar* argv[] = {executable_.data(), nullptr};
  toolkit::GErrorSlot error;
  // Without DO_NOT_REAP_CHILD the new instance is detached from this one and
  // needs no reaping; its descriptors other than the standard ones are closed.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, error.Out())) {
    return {false, error ? error.Message() : executable_};
  }
  return core::Outcome::Success();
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
