#pragma once

#include <string>

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "core/desktop.h"
#include "theme/theme_switch.h"

namespace korvela::theme {

// Starts the given executable again with no arguments and without waiting
// for it. The new process inherits the environment and the working folder.
class SpawnRestarter final : public Restarter {
 public:
  explicit SpawnRestarter(std::string executable) : executable_(std::move(executable)) {}
  RestartOutcome Restart() override;

 private:
  std::string executable_;
};

// The theme switch on the main window's header: the switch's flow over the
// window's button, its title label and the window itself.
class WindowThemeSwitch final : private ThemeSwitchView {
 public:
  WindowThemeSwitch(Gtk::Window& window, Gtk::Button& switch_button, Gtk::Label& title_label, ThemeState& state,
                    core::Desktop* desktop, ThemeSwitchSeams seams = {});

  // The click handler's work.
  void Click() { switch_.Click(); }
  const ThemeState& State() const { return state_; }

 private:
  void SetSwitchCaption(const std::string& caption) override { switch_button_.set_label(caption); }
  void SetTitleCaption(const std::string& caption) override { title_label_.set_text(caption); }
  void Repaint() override { window_.queue_draw(); }
  void Close() override { window_.close(); }

  Gtk::Window& window_;
  Gtk::Button& switch_button_;
  Gtk::Label& title_label_;
  ThemeState& state_;
  ThemeSwitchSeams seams_;
  ThemeSwitch switch_;
};

}  // namespace korvela::theme
