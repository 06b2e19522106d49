#include "ui/main_window.h"

#include "toolkit/gui_thread.h"

#include <clocale>

#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <glibmm/main.h>
#include <gdk/gdkkeysyms.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>

#include "browser/status_texts.h"
#include "catalogue/catalogue_table.h"
#include "core/web_address.h"
#include "korvela/build_settings.h"
#include "toolkit/artwork.h"
#include "toolkit/accessible_text.h"
#include "toolkit/gui_thread.h"
#include "ui/image_file_chooser.h"
#include "ui/keyboard_link.h"

namespace korvela::ui {
namespace {

constexpr const char* kIconPath = "/com/halvorsoft/korvela/icons/";

}  // namespace

TMiniBrowserFrm::TMiniBrowserFrm(MainWindowDeps deps)
    : deps_(std::move(deps)),
      downloads_(deps_.downloads ? std::move(deps_.downloads) : std::make_shared<downloads::DownloadList>()),
      WVBrowser1(std::move(deps_.browser)) {
  set_name("MiniBrowserFrm");
  set_title("MiniBrowser - Initializing...");
  add_css_class("mini-browser");

  BuildMenu();
  BuildHeader();
  BuildBody();
  BuildStatusBar();
  set_child(Root);

  // The client area below the menu bar is the layout's size.
  int menu_min = 0, menu_nat = 0, ignored = 0;
  MainMenu1->measure(Gtk::Orientation::VERTICAL, -1, menu_min, menu_nat, ignored, ignored);
  set_default_size(kClientWidth, kClientHeight + menu_nat);

  WVBrowser1->signal_after_created().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1AfterCreated));
  WVBrowser1->signal_initialization_error().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1InitializationError));
  WVBrowser1->signal_navigation_starting().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1NavigationStarting));
  WVBrowser1->signal_navigation_completed().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1NavigationCompleted));
  WVBrowser1->signal_status_bar_text_changed().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1StatusBarTextChanged));
  WVBrowser1->signal_new_window_requested().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1NewWindowRequested));
  WVBrowser1->signal_server_certificate_error_detected().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1ServerCertificateErrorDetected));
  WVBrowser1->signal_document_title_changed().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1DocumentTitleChanged));
  WVBrowser1->signal_download_dialog_requested().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::ShowDownloadsDialog));
  BitBtn3.signal_clicked().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::BitBtn3Click));
  WVBrowser1->signal_basic_authentication_requested().connect(
      sigc::mem_fun(*this, &TMiniBrowserFrm::WVBrowser1BasicAuthenticationRequested));
  signal_show().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::FormShow));
  auto pane_keys = Gtk::EventControllerKey::create();
  pane_keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  pane_keys->signal_key_pressed().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::on_pane_key_pressed), false);
  add_controller(pane_keys);

  FormCreate();
}

TMiniBrowserFrm::~TMiniBrowserFrm() {
  Timer1.disconnect();
  update_check_fallback_.disconnect();
}

void TMiniBrowserFrm::BuildMenu() {
  auto file = Gio::Menu::create();
  // The underlined letters are the menus' mnemonics: with F10 or Alt held,
  // the letter opens the menu or picks the item.
  file->append("_close", "win.close");
  // After "close", which the menu has always opened on.
  file->append("_Write image file to USB drive...", "win.write-image");
  auto help = Gio::Menu::create();
  help->append("Check _Update", "win.check-update");
  help->append("_About", "win.about");
  auto menu = Gio::Menu::create();
  menu->append_submenu("_File", file);
  menu->append_submenu("_Help", help);

  add_action("close", sigc::mem_fun(*this, &TMiniBrowserFrm::MenuItem6Click));
  add_action("write-image", sigc::mem_fun(*this, &TMiniBrowserFrm::WriteImageFileClick));
  add_action("check-update", sigc::mem_fun(*this, &TMiniBrowserFrm::MenuItem8Click));
  add_action("about", sigc::mem_fun(*this, &TMiniBrowserFrm::MenuItem9Click));

  MainMenu1 = Gtk::make_managed<Gtk::PopoverMenuBar>(menu);
  MainMenu1->set_name("MainMenu1");
  toolkit::SetAccessibleName(*MainMenu1, "Main menu");
  Root.append(*MainMenu1);
}

void TMiniBrowserFrm::BuildHeader() {
  using Anchor = AnchoredLayout::Anchor;
  Panel4.set_name("Panel4");
  toolkit::SetAccessibleName(Panel4, "Header");

  Label5.set_text("Más Aplicaciones GRATIS en mi web");
  Label5.set_name("Label5");
  Label5.set_xalign(0);
  Panel4.Place(Label5, Anchor::Right, 568, 6, 190, 15);

  Label6.set_text(build::kMakerHost);
  Label6.set_name("Label6");
  Label6.set_xalign(0);
  Label6.set_cursor("pointer");
  auto label6_click = Gtk::GestureClick::create();
  label6_click->set_button(GDK_BUTTON_PRIMARY);
  label6_click->signal_released().connect([this](int, double, double) { Label6Click(); });
  Label6.add_controller(label6_click);
  Label6.set_hexpand(true);
  Label6Link.set_name("Label6Link");
  Label6Link.set_child(Label6);
  MakeKeyboardLink(Label6Link, build::kMakerHost, [this] { Label6Click(); });
  toolkit::SetAccessibleDescription(Label6Link, Label5.get_text());
  Panel4.Place(Label6Link, Anchor::Right, 581, 21, 126, 15);

  auto* join_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  join_box->set_halign(Gtk::Align::CENTER);
  join_box->append(*Gtk::make_managed<Gtk::Label>("  Únete ahora  "));
  auto* join_icon = Gtk::make_managed<Gtk::Image>();
  // The header's icons are drawn at twice the size they are shown at.
  join_icon->set(toolkit::LoadArtwork(std::string(kIconPath) + "join.png"));
  join_icon->set_pixel_size(16);
  join_icon->set_valign(Gtk::Align::CENTER);
  toolkit::MakePresentational(*join_icon);
  join_box->append(*join_icon);
  BCButton1.set_child(*join_box);
  BCButton1.set_name("BCButton1");
  // Named by its caption without the spaces that pad it on screen.
  toolkit::SetAccessibleName(BCButton1, "Únete ahora");
  BCButton1.set_focus_on_click(false);
  BCButton1.signal_clicked().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::BCButton1Click));
  Panel4.Place(BCButton1, Anchor::Right, 784, 6, 126, 30);

  Image1.set(toolkit::LoadArtwork(std::string(kIconPath) + "logo.png"));
  Image1.set_pixel_size(24);
  Image1.set_name("Image1");
  toolkit::SetAccessibleName(Image1, "Korvela Downloader");
  toolkit::SetAccessibleDescription(Image1, "Logotipo de Korvela Downloader");
  Panel4.Place(Image1, Anchor::Left, 16, 8, 24, 24);

  Label1.set_text("Korvela Downloader 1.7");
  Label1.set_name("Label1");
  Label1.set_xalign(0);
  Panel4.Place(Label1, Anchor::Left, 48, 6, 137, 13);

  Label2.set_text("Descarga las ISOS oficiales de Windows, Office, Linux y Rescate.");
  Label2.set_name("Label2");
  Label2.set_xalign(0);
  Panel4.Place(Label2, Anchor::Left, 48, 22, 334, 15);

  auto* download_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  download_box->set_halign(Gtk::Align::CENTER);
  auto* download_icon = Gtk::make_managed<Gtk::Image>();
  download_icon->set(toolkit::LoadArtwork(std::string(kIconPath) + "download.png"));
  download_icon->set_pixel_size(16);
  toolkit::MakePresentational(*download_icon);
  download_box->append(*download_icon);
  download_box->append(*Gtk::make_managed<Gtk::Label>("Download"));
  BitBtn3.set_child(*download_box);
  BitBtn3.set_name("BitBtn3");
  toolkit::SetAccessibleName(BitBtn3, "Download");
  toolkit::SetAccessibleDescription(BitBtn3, "Show the downloads window");
  Panel4.Place(BitBtn3, Anchor::Right, 992, 5, 97, 30);

  btnThemeSwitch.set_label("btnThemeSwitch");
  btnThemeSwitch.set_name("btnThemeSwitch");
  Panel4.Place(btnThemeSwitch, Anchor::Left, 424, 5, 123, 30);
  btnThemeSwitch.signal_clicked().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::btnThemeSwitchClick));
  theme_switch_ = std::make_unique<theme::WindowThemeSwitch>(*this, btnThemeSwitch, Label1, deps_.theme, deps_.desktop,
                                                             std::move(deps_.theme_switch));

  Root.append(Panel4);
}

void TMiniBrowserFrm::BuildBody() {
  Panel1.set_name("Panel1");
  toolkit::NameScrollBars(Catalogue, catalogue::kCatalogueAccessibleName);
  Panel1.set_size_request(kCataloguePaneWidth, -1);
  Panel1.set_hexpand(false);
  Panel1.append(Catalogue);
  Catalogue.signal_focus_changed().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::VSTFocusChanged));

  WVWindowParent1.set_name("WVWindowParent1");
  WVWindowParent1.set_hexpand(true);
  WVWindowParent1.set_vexpand(true);
  WVWindowParent1.set_focusable(true);

  Body.set_vexpand(true);
  Body.append(Panel1);
  Body.append(WVWindowParent1);
  Root.append(Body);
}

void TMiniBrowserFrm::BuildStatusBar() {
  using Anchor = AnchoredLayout::Anchor;
  StatusBar1.set_name("StatusBar1");
  toolkit::SetAccessibleName(StatusBar1, "Status bar");
  toolkit::SetAccessibleName(StatusPanel0, "Status");
  toolkit::SetAccessibleName(StatusPanel1, "Status, second panel");
  for (auto* panel : {&StatusPanel0, &StatusPanel1}) {
    panel->set_xalign(0);
    panel->set_ellipsize(Pango::EllipsizeMode::END);
    panel->add_css_class("status-panel");
  }
  StatusBar1.Place(StatusPanel0, Anchor::Left, 0, 0, 500, kStatusBarHeight);
  StatusBar1.Place(StatusPanel1, Anchor::Left, 500, 0, 1000, kStatusBarHeight);
  Root.append(StatusBar1);
}

void TMiniBrowserFrm::FormCreate() {
  // Version texts are read with "." as the decimal point whatever the user's
  // locale; GTK has set the locale from the environment by now.
  std::setlocale(LC_NUMERIC, "C");
  btnThemeSwitch.set_label(deps_.theme.DarkStyleActive ? "Go light theme" : "Go dark theme");
  UserAuthForm = nullptr;
  WVBrowser1->SetDefaultURL(catalogue::FirstPageAddress(deps_.origins));
  // The about window is built the first time it is asked for (AboutWindow).
  FillCatalogue();
  texts_ = core::MakeProgramTexts(core::ProductPageAddressFor(deps_.origins));
  set_title(core::WindowTitle(texts_));
  StartUpdateCheckAfterFirstPage();
}

void TMiniBrowserFrm::StartUpdateCheckAfterFirstPage() {
  if (!deps_.start_update_check) return;
  // The check's connection and TLS set-up would compete with the engine's
  // start for the processor; it waits until the first page is on its way,
  // and starts at once when no browser is coming.
  if (deps_.loader->Failed()) {
    deps_.start_update_check(texts_);
    return;
  }
  update_check_waiting_ = true;
  update_check_fallback_ = Glib::signal_timeout().connect(
      [this] {
        StartWaitingUpdateCheck();
        return false;
      },
      kUpdateCheckLongestWaitMs);
}

void TMiniBrowserFrm::StartWaitingUpdateCheck() {
  if (!update_check_waiting_) return;
  update_check_waiting_ = false;
  update_check_fallback_.disconnect();
  deps_.start_update_check(texts_);
}

void TMiniBrowserFrm::FillCatalogue() {
  Catalogue.Clear();
  catalogue_rows_.clear();
  for (const auto& row : catalogue::CatalogueTable(deps_.origins)) {
    AddCatalogueNode(row.Entry.Name, row.Entry.Url, row.IsCategory, row.Entry.ImageIndex);
  }
  Catalogue.ExpandAll();
}

void TMiniBrowserFrm::AddCatalogueNode(const std::string& label, const std::string& url, bool is_category,
                                       std::int32_t image_index) {
  catalogue_rows_.push_back(catalogue::CatalogueRow{is_category, catalogue::CatalogueEntry{label, url, image_index}});
  Catalogue.AddNode(catalogue_rows_.size() - 1, catalogue_rows_.back().Entry, is_category);
}

void TMiniBrowserFrm::VSTFocusChanged(catalogue::CatalogueNode node) {
  // A category hands its empty address on; the browser refuses it, and
  // before the browser exists nothing is loaded at all.
  if (auto url = catalogue_focus_.FocusMovedTo(node, catalogue_rows_)) {
    if (!url->empty()) catalogue_page_ = *url;
    WVBrowser1->Navigate(*url);
  }
}

std::string TMiniBrowserFrm::CataloguePageAddress() const {
  return catalogue_page_.empty() ? catalogue::FirstPageAddress(deps_.origins) : catalogue_page_;
}

bool TMiniBrowserFrm::on_pane_key_pressed(guint keyval, guint, Gdk::ModifierType state) {
  const bool shift = (state & Gdk::ModifierType::SHIFT_MASK) != Gdk::ModifierType{};
  const bool control = (state & Gdk::ModifierType::CONTROL_MASK) != Gdk::ModifierType{};
  const bool tab = keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab || keyval == GDK_KEY_ISO_Left_Tab;
  if (keyval == GDK_KEY_F6 || (control && tab)) {
    MoveToPane(!shift && keyval != GDK_KEY_ISO_Left_Tab);
    return true;
  }
  // A page keeps Tab for its own links; once the focus is in the browser,
  // Tab leaves it only when the page has nothing left to focus, so a page
  // cannot hold the keyboard: Ctrl+Tab and F6 always leave.
  return false;
}

void TMiniBrowserFrm::MoveToPane(bool forward) {
  Gtk::Widget* panes[] = {&Panel4, &Catalogue, &WVWindowParent1};
  int current = -1;
  if (auto* focus = get_focus()) {
    for (int i = 0; i < 3; ++i) {
      if (focus == panes[i] || focus->is_ancestor(*panes[i])) current = i;
    }
  }
  if (current < 0) current = forward ? -1 : 3;
  for (int step = 1; step <= 3; ++step) {
    const int next = ((current + (forward ? step : -step)) % 3 + 3) % 3;
    Gtk::Widget* pane = panes[next];
    if (pane == &Catalogue) {
      // The chosen row, or the first one, takes the focus.
      if (auto position = Catalogue.PositionOfRow(catalogue_focus_.LastFocusedNode.value_or(0))) {
        Catalogue.FocusPosition(*position);
        auto* focus = get_focus();
        if (focus && focus->is_ancestor(Catalogue)) return;
      }
    }
    if (pane->child_focus(Gtk::DirectionType::TAB_FORWARD)) return;
  }
}

void TMiniBrowserFrm::FormShow() { browser::OnFirstShow(*deps_.loader, *this); }

bool TMiniBrowserFrm::Timer1Timer() {
  // This timer source ends by returning false; the tick below decides whether
  // a new one is started.
  Timer1 = sigc::connection();
  browser::OnRetryTick(*deps_.loader, *this);
  return false;
}

void TMiniBrowserFrm::CreateBrowserInHost() {
  // The browser is made once, at the first showing or a timer tick; a
  // creation that failed is not tried again.
  if (browser_creation_started_) return;
  browser_creation_started_ = true;
  WVBrowser1->CreateBrowser(WVWindowParent1);
}

void TMiniBrowserFrm::ShowLoaderError(const std::string& text) { deps_.desktop->ShowMessage(text); }

void TMiniBrowserFrm::SetRetryTimerEnabled(bool enabled) {
  Timer1.disconnect();
  if (enabled) Timer1 = Glib::signal_timeout().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::Timer1Timer), 300);
}

void TMiniBrowserFrm::WVBrowser1AfterCreated() {
  WVBrowser1->SizeToHost();
  WVBrowser1->SetUserAgent(kUserAgent);
}

void TMiniBrowserFrm::WVBrowser1InitializationError(std::int64_t, const std::string& aErrorMessage) {
  StartWaitingUpdateCheck();
  deps_.desktop->ShowMessage(aErrorMessage);
}

void TMiniBrowserFrm::MenuItem6Click() { close(); }

void TMiniBrowserFrm::btnThemeSwitchClick() { theme_switch_->Click(); }

void TMiniBrowserFrm::MenuItem8Click() {
  if (deps_.start_update_check) deps_.start_update_check(texts_);
}

void TMiniBrowserFrm::MenuItem9Click() {
  // Modal over this window; nothing follows the call, so it need not wait
  // for the about window to close.
  TForm_about& about = AboutWindow();
  about.set_transient_for(*this);
  about.set_modal(true);
  about.present();
}

TForm_about& TMiniBrowserFrm::AboutWindow() {
  if (!Form_about) Form_about = std::make_unique<TForm_about>(deps_.desktop, DefaultAboutContent(deps_.origins));
  return *Form_about;
}

void TMiniBrowserFrm::Label6Click() { deps_.desktop->OpenUri(core::MakerHomeAddress(deps_.origins)); }

void TMiniBrowserFrm::BCButton1Click() { deps_.desktop->OpenUri(build::kSocialPage); }

}  // namespace korvela::ui

namespace korvela::ui {

void TMiniBrowserFrm::SetStatusText(const std::string& text) { StatusPanel0.set_text(text); }

void TMiniBrowserFrm::WVBrowser1NavigationStarting() {
  SetStatusText(browser::kNavigatingText);
  StartWaitingUpdateCheck();
}

void TMiniBrowserFrm::WVBrowser1NavigationCompleted(int status_code) {
  SetStatusText(browser::NavigationCompletedText(status_code));
}

void TMiniBrowserFrm::WVBrowser1StatusBarTextChanged() { SetStatusText(WVBrowser1->StatusBarText()); }

void TMiniBrowserFrm::WVBrowser1NewWindowRequested(browser::NewWindowRequest& request) {
  // There is only one view: the page asked for replaces the current one.
  // Only web addresses are opened; a page's request for a local file, a
  // script or inline data is dropped.
  if (core::IsWebAddress(request.uri)) WVBrowser1->Navigate(request.uri);
  request.handled = true;
}

void TMiniBrowserFrm::WVBrowser1ServerCertificateErrorDetected() { SetStatusText(browser::kCertificateErrorText); }

void TMiniBrowserFrm::WVBrowser1DocumentTitleChanged() {
  // The window keeps its own title whatever the page is called.
}

void TMiniBrowserFrm::BitBtn3Click() { WVBrowser1->OpenDefaultDownloadDialog(); }

void TMiniBrowserFrm::WVBrowser1BasicAuthenticationRequested(std::shared_ptr<browser::AuthenticationRequest> request) {
  auto& form = auth_forms_.Keep(std::make_unique<TTBasicUserAuthForm>(*this, std::move(request)));
  form.signal_closed().connect([this, raw = &form] { on_auth_form_closed(raw); });
  UserAuthForm = &form;
  // The dialog comes up after the engine's event has returned.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &TMiniBrowserFrm::ShowUserAuthForm));
}

void TMiniBrowserFrm::ShowUserAuthForm() {
  if (auth_form_shown_ || auth_forms_.Empty()) return;
  auth_form_shown_ = true;
  auth_forms_.Oldest()->present();
}

void TMiniBrowserFrm::on_auth_form_closed(TTBasicUserAuthForm* form) {
  // The dialog is still inside its own close handler; it goes, and the next
  // one comes up, once that has returned.
  auth_forms_.Release(form, [this, form] {
    if (UserAuthForm == form) UserAuthForm = nullptr;
    auth_form_shown_ = false;
    ShowUserAuthForm();
  });
}

void TMiniBrowserFrm::ShowDownloadsDialog() {
  if (!downloads_dialog_) {
    downloads_dialog_ = std::make_unique<DownloadsDialog>(*this, Downloads(), *deps_.desktop);
    downloads_dialog_->signal_folder_chosen().connect(
        sigc::mem_fun(*this, &TMiniBrowserFrm::on_download_folder_chosen));
    downloads_dialog_->signal_write_requested().connect(sigc::mem_fun(*this, &TMiniBrowserFrm::ShowWriteDriveWindow));
  }
  downloads_dialog_->present();
}

void TMiniBrowserFrm::on_download_folder_chosen(const std::filesystem::path& folder) {
  Downloads().SetFolder(folder);
  if (!deps_.save_download_folder) return;
  if (const core::Outcome saved = deps_.save_download_folder(folder); !saved.ok)
    deps_.desktop->ShowMessage(saved.error);
}

}  // namespace korvela::ui
