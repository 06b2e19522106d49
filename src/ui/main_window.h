#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenubar.h>
#include <sigc++/connection.h>

#include "browser/bring_up.h"
#include "browser/loader_state.h"
#include "browser/gtk/web_browser.h"
#include "catalogue/catalogue_focus.h"
#include "catalogue/gtk/catalogue_tree.h"
#include "core/desktop.h"
#include "core/origins.h"
#include "core/outcome.h"
#include "core/program_texts.h"
#include "theme/theme_preference.h"
#include "theme/gtk/window_theme_switch.h"
#include "toolkit/dialog_keeper.h"
#include "ui/about_window.h"
#include "ui/anchored_layout.h"
#include "ui/basic_user_auth_form.h"
#include "ui/downloads_dialog.h"
#include "ui/drive_services.h"
#include "ui/focus_box.h"
#include "ui/image_to_write.h"
#include "ui/quit_while_writing.h"
#include "ui/write_drive_window.h"

namespace korvela::ui {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:95.0) Gecko/20100101 Firefox/95.0";

// Layout of the window's client area, in pixels.
inline constexpr int kClientWidth = 1105;
inline constexpr int kClientHeight = 697;
inline constexpr int kHeaderHeight = 47;
inline constexpr int kStatusBarHeight = 20;
inline constexpr int kCataloguePaneWidth = 264;

// Everything the main window needs from outside, so tests can hand it fakes.
struct MainWindowDeps {
  const browser::LoaderStatus* loader = nullptr;
  std::unique_ptr<browser::WebBrowser> browser;
  // The program's downloads (app::DownloadService's list), shown in the
  // downloads window; none gives the window an empty list of its own.
  std::shared_ptr<downloads::DownloadList> downloads;
  core::Desktop* desktop = nullptr;
  core::Origins origins = core::DefaultOrigins();
  theme::ThemeState theme;
  // The theme switch's dialog, preference writer and restart; empty parts are the real ones.
  theme::ThemeSwitchSeams theme_switch;
  // Starts one update check on a worker thread; empty for no checks.
  std::function<void(const core::ProgramTexts&)> start_update_check;
  // Keeps the download folder the user chose for the next start; when that
  // fails, the outcome's error is for the user. Empty function: the choice
  // is not kept.
  std::function<core::Outcome(const std::filesystem::path&)> save_download_folder;
  // Makes the drives and the calls on them, the first time an image is to
  // be written (the system bus is not opened before). Empty: the window
  // "Write to USB drive" lists no drives.
  std::function<DriveServices()> drive_services;
  // The program's writes to drives (made at start-up beside the downloads);
  // null: the window keeps a service of its own.
  media::WriteService* writes = nullptr;
};

// The application's main window: header, catalogue pane, browser and status bar.
class TMiniBrowserFrm : public Gtk::ApplicationWindow, private browser::BringUpHost {
 public:
  explicit TMiniBrowserFrm(MainWindowDeps deps);
  ~TMiniBrowserFrm() override;

  // Handlers, public so that tests can drive them as the toolkit would.
  // The window being built: the catalogue, the title, the theme button's caption, the first page's address.
  void FormCreate();
  // The window first shown: starts the engine loader.
  void FormShow();
  // The retry timer: creates the browser once the engine is ready.
  bool Timer1Timer();
  // The browser pane exists: it takes its size and the program's user agent.
  void WVBrowser1AfterCreated();
  // The engine could not start: its message is shown.
  void WVBrowser1InitializationError(std::int64_t aErrorCode, const std::string& aErrorMessage);
  // File > close.
  void MenuItem6Click();
  // A page starts loading in the browser pane.
  void WVBrowser1NavigationStarting();
  // A page in the browser pane has loaded (or failed to).
  void WVBrowser1NavigationCompleted(int status_code);
  // The page shows another text for the status bar (a link under the pointer).
  void WVBrowser1StatusBarTextChanged();
  // A page asks for a new window: its address opens in the same pane.
  void WVBrowser1NewWindowRequested(browser::NewWindowRequest& request);
  // A page's certificate is not trusted: the status bar says so.
  void WVBrowser1ServerCertificateErrorDetected();
  // The page in the pane has a new title (the window keeps its own).
  void WVBrowser1DocumentTitleChanged();
  // The header's "Download" button.
  void BitBtn3Click();
  // A site asks for a user name and password.
  void WVBrowser1BasicAuthenticationRequested(std::shared_ptr<browser::AuthenticationRequest> request);
  // Shows the oldest waiting authentication dialog, one at a time.
  void ShowUserAuthForm();
  // Shows the downloads dialog, created the first time.
  void ShowDownloadsDialog();
  // The downloads dialog, created the first time it is shown.
  DownloadsDialog* DownloadsWindow() { return downloads_dialog_.get(); }
  // File > "Write image file to USB drive...": a file chooser for an image
  // already on disk, then the window "Write to USB drive".
  void WriteImageFileClick();
  // The file the chooser gave: refused as its download would be, else the
  // window "Write to USB drive" for it.
  void WriteChosenFile(const std::filesystem::path& path);
  // Opens the window "Write to USB drive" for an image (the downloads
  // window's "Write to USB drive...", the file chooser, tests). While a
  // write runs, its window comes up instead and a second image is refused.
  void ShowWriteDriveWindow(const ImageToWrite& image);
  // That window, once it has been opened.
  WriteDriveWindow* WriteDriveWindowShown() { return write_drive_window_.get(); }
  // Closing while a drive is written, asked or (at the session's request) not.
  QuitWhileWriting& WriteQuitGuard() { return quit_while_writing_; }
  // Help > Check Update.
  void MenuItem8Click();
  // Help > About: the "Information" window.
  void MenuItem9Click();
  // The header's link to the maker's web site.
  void Label6Click();
  // The header's "Únete ahora" button.
  void BCButton1Click();
  // The header's "Go dark theme" / "Go light theme" button.
  void btnThemeSwitchClick();
  const theme::WindowThemeSwitch& ThemeSwitcher() const { return *theme_switch_; }
  // Another row of the catalogue has the focus.
  void VSTFocusChanged(catalogue::CatalogueNode node);

  // The catalogue node that last had the focus; none at start.
  const catalogue::CatalogueNode& LastFocusedNode() const { return catalogue_focus_.LastFocusedNode; }
  // The address of the catalogue entry last opened (the first page's before
  // any): the vendor whose page the browser was sent to.
  std::string CataloguePageAddress() const;

  bool Timer1Enabled() const { return Timer1.connected(); }
  browser::WebBrowser& Browser() { return *WVBrowser1; }
  // The downloads the window shows.
  downloads::DownloadList& Downloads() { return *downloads_; }
  const core::ProgramTexts& Texts() const { return texts_; }

  // Named controls, reachable by tests and by the handlers of other features.
  Gtk::Box Root{Gtk::Orientation::VERTICAL};
  // The menu bar (File, Help).
  Gtk::PopoverMenuBar* MainMenu1 = nullptr;
  // The header across the top.
  AnchoredLayout Panel4{kClientWidth, kHeaderHeight};
  // "Más Aplicaciones GRATIS en mi web", above the link.
  Gtk::Label Label5;
  // The link to the maker's web site.
  Gtk::Label Label6;
  // Holds Label6 and takes the keyboard focus for it: a label cannot.
  FocusBox Label6Link;
  // "Únete ahora".
  Gtk::Button BCButton1;
  // The program's logo.
  Gtk::Image Image1;
  // The program's name and version.
  Gtk::Label Label1;
  // The line under the name saying what the program does.
  Gtk::Label Label2;
  // "Download": shows the downloads window.
  Gtk::Button BitBtn3;
  // Switches between the light and the dark look.
  Gtk::Button btnThemeSwitch;
  Gtk::Box Body{Gtk::Orientation::HORIZONTAL};
  // The catalogue pane on the left.
  Gtk::Box Panel1{Gtk::Orientation::VERTICAL};
  // The catalogue's tree, and its list view.
  catalogue::CatalogueTree Catalogue;
  Gtk::ListView& VST = Catalogue.VST;
  // Where the browser pane goes.
  Gtk::Box WVWindowParent1{Gtk::Orientation::VERTICAL};
  // The status bar along the bottom, and its two panels.
  AnchoredLayout StatusBar1{1500, kStatusBarHeight};
  Gtk::Label StatusPanel0;
  Gtk::Label StatusPanel1;

  // The dialog of the latest authentication request, while it exists.
  TTBasicUserAuthForm* UserAuthForm = nullptr;
  // The one about window ("Information"), made the first time it is asked
  // for and only shown and hidden after. Most runs never open it, so building
  // it at start-up would only hold the first page back.
  std::unique_ptr<TForm_about> Form_about;
  TForm_about& AboutWindow();

 private:
  void BuildMenu();
  void BuildHeader();
  void BuildBody();
  void BuildStatusBar();
  // F6 (and Ctrl+Tab, which a web page leaves alone) moves between the
  // header, the catalogue and the browser.
  bool on_pane_key_pressed(guint keyval, guint keycode, Gdk::ModifierType state);
  void MoveToPane(bool forward);
  void FillCatalogue();
  void AddCatalogueNode(const std::string& label, const std::string& url, bool is_category, std::int32_t image_index);

  // BringUpHost
  void CreateBrowserInHost() override;
  void ShowLoaderError(const std::string& text) override;
  void SetRetryTimerEnabled(bool enabled) override;
  void on_download_folder_chosen(const std::filesystem::path& folder);
  void SetStatusText(const std::string& text);

  MainWindowDeps deps_;
  std::shared_ptr<downloads::DownloadList> downloads_;
  // The browser pane.
  std::unique_ptr<browser::WebBrowser> WVBrowser1;
  core::ProgramTexts texts_;
  std::vector<catalogue::CatalogueRow> catalogue_rows_;
  catalogue::CatalogueFocus catalogue_focus_;
  std::string catalogue_page_;
  // The retry timer while it runs.
  sigc::connection Timer1;
  // The start-up update check waits for the first page to start loading,
  // for at most this long.
  static constexpr unsigned kUpdateCheckLongestWaitMs = 3000;
  void StartUpdateCheckAfterFirstPage();
  void StartWaitingUpdateCheck();
  bool update_check_waiting_ = false;
  bool browser_creation_started_ = false;
  sigc::connection update_check_fallback_;
  std::unique_ptr<DownloadsDialog> downloads_dialog_;
  // The writes when the program gave no service; before the write window,
  // which goes first.
  std::unique_ptr<media::WriteService> own_writes_;
  media::WriteService* Writes();
  std::optional<DriveServices> drive_services_;
  Glib::RefPtr<Gtk::FileChooserNative> image_chooser_;
  std::unique_ptr<WriteDriveWindow> write_drive_window_;
  // Closing this window while a drive is written asks first.
  QuitWhileWriting quit_while_writing_{*this, [this] { return Writes(); },
                                       [this] { return write_drive_window_.get(); }};
  // Authentication dialogs in the order their requests came; the first one
  // is on screen while auth_form_shown_ holds.
  toolkit::DialogKeeper auth_forms_;
  bool auth_form_shown_ = false;
  void on_auth_form_closed(TTBasicUserAuthForm* form);
  std::unique_ptr<theme::WindowThemeSwitch> theme_switch_;
};

}  // namespace korvela::ui
