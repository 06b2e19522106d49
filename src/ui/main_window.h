#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenubar.h>
#include <gtkmm/scrolledwindow.h>
#include <sigc++/connection.h>

#include "app/bring_up.h"
#include "browser/loader_state.h"
#include "browser/web_browser.h"
#include "core/desktop.h"
#include "core/origins.h"
#include "core/program_texts.h"
#include "theme/theme_preference.h"
#include "ui/anchored_layout.h"

namespace korvela::ui {

inline constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:95.0) Gecko/20100101 Firefox/95.0";

// Layout of the window's client area, in pixels.
inline constexpr int kClientWidth = 1105;
inline constexpr int kClientHeight = 697;
inline constexpr int kHeaderHeight = 47;
inline constexpr int kStatusBarHeight = 20;
inline constexpr int kCataloguePaneWidth = 264;

class TTBasicUserAuthForm;

// Everything the main window needs from outside, so tests can hand it fakes.
struct MainWindowDeps {
  const browser::LoaderStatus* loader = nullptr;
  std::unique_ptr<browser::WebBrowser> browser;
  core::Desktop* desktop = nullptr;
  core::Origins origins;
  theme::ThemeState theme;
  // Starts one update check on a worker thread; empty for no checks.
  std::function<void(const core::ProgramTexts&)> start_update_check;
};

// The application's main window: header, catalogue pane, browser and status bar.
class TMiniBrowserFrm : public Gtk::ApplicationWindow, private app::BringUpHost {
 public:
  explicit TMiniBrowserFrm(MainWindowDeps deps);
  ~TMiniBrowserFrm() override;

  // Handlers, public so that tests can drive them as the toolkit would.
  void FormCreate();
  void FormShow();
  bool Timer1Timer();
  void WVBrowser1AfterCreated();
  void WVBrowser1InitializationError(std::int64_t aErrorCode, const std::string& aErrorMessage);
  void MenuItem6Click();
  void MenuItem8Click();

  bool Timer1Enabled() const { return Timer1.connected(); }
  browser::WebBrowser& Browser() { return *WVBrowser1; }
  const core::ProgramTexts& Texts() const { return texts_; }

  // Named controls, reachable by tests and by the handlers of other features.
  Gtk::Box Root{Gtk::Orientation::VERTICAL};
  Gtk::PopoverMenuBar* MainMenu1 = nullptr;
  AnchoredLayout Panel4{kClientWidth, kHeaderHeight};
  Gtk::Label Label5;
  Gtk::Label Label6;
  Gtk::Button BCButton1;
  Gtk::Image Image1;
  Gtk::Label Label1;
  Gtk::Label Label2;
  Gtk::Button BitBtn3;
  Gtk::Button btnThemeSwitch;
  Gtk::Box Body{Gtk::Orientation::HORIZONTAL};
  Gtk::Box Panel1{Gtk::Orientation::VERTICAL};
  Gtk::ScrolledWindow VST;
  Gtk::Box WVWindowParent1{Gtk::Orientation::VERTICAL};
  AnchoredLayout StatusBar1{1500, kStatusBarHeight};
  Gtk::Label StatusPanel0;
  Gtk::Label StatusPanel1;

  TTBasicUserAuthForm* UserAuthForm = nullptr;

 private:
  void BuildMenu();
  void BuildHeader();
  void BuildBody();
  void BuildStatusBar();
  void FillCatalogue();

  // BringUpHost
  void CreateBrowserInHost() override;
  void ShowLoaderError(const std::string& text) override;
  void SetRetryTimerEnabled(bool enabled) override;

  MainWindowDeps deps_;
  std::unique_ptr<browser::WebBrowser> WVBrowser1;
  core::ProgramTexts texts_;
  sigc::connection Timer1;
};

}  // namespace korvela::ui
