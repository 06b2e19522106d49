#include "ui/about_window.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gdk/gdkkeysyms.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>

#include <functional>
#include <memory>

#include "korvela/build_settings.h"
#include "toolkit/glib_ptr.h"
#include "toolkit/artwork.h"
#include "toolkit/accessible_text.h"
#include "ui/keyboard_link.h"

namespace korvela::ui {
namespace {

constexpr const char* kArtPath = "/com/halvorsoft/korvela/icons/about/";

using Anchor = AnchoredLayout::Anchor;

std::string PercentEncoded(const std::string& text, const char* allowed) {
  const toolkit::GOwned<char> escaped(g_uri_escape_string(text.c_str(), allowed, FALSE));
  return escaped ? std::string(escaped.get()) : std::string();
}

void OnPrimaryClick(Gtk::Widget& widget, std::function<void()> handler) {
  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_PRIMARY);
  click->signal_released().connect([handler = std::move(handler)](int, double, double) { handler(); });
  widget.add_controller(click);
}

}  // namespace

AboutContent DefaultAboutContent(const core::Origins& origins) {
  using namespace korvela::build;
  AboutContent c;
  c.home_page = core::MakerHomeAddress(origins);
  c.web_address_text = kMakerWebText;
  c.credit_line = kMakerCreditLine;
  c.location_and_year = kMakerLocationYear;
  c.contact_mail_1 = kContactMail1;
  c.contact_mail_2 = kContactMail2;
  c.social_page = kSocialPage;
  c.social_group = kSocialGroup;
  c.short_message = kTwitterPage;
  c.video_channel = kYoutubePage;
  c.short_video = kTiktokPage;
  c.donation = kDonationPage;
  c.chat = kChatPage;
  c.phone_chat = kPhoneChatPage;
  return c;
}

std::string MailtoAddress(const std::string& address, const std::string& subject) {
  // The address keeps the characters a mailto address may carry as they are
  // (RFC 6068), except the comma, which would split it into two recipients.
  return "mailto:" + PercentEncoded(address, "!$'()*+;:@") + "?subject=" + PercentEncoded(subject, "");
}

TForm_about::TForm_about(core::Desktop* desktop, AboutContent content)
    : desktop_(desktop), content_(std::move(content)) {
  set_name("Form_about");
  set_title("Information");
  set_resizable(false);
  set_default_size(kAboutWidth, kAboutHeight);
  // Closing only hides the window; the next request shows this same one.
  set_hide_on_close(true);
  signal_hide().connect(sigc::mem_fun(*this, &TForm_about::EndCopiedDisplays));

  BuildLayout();
  set_child(Layout);
  signal_realize().connect(sigc::mem_fun(*this, &TForm_about::LoadArt));
  // "Cerrar" takes no keyboard focus, so Escape is the keyboard's way to it.
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType) {
        if (keyval != GDK_KEY_Escape) return false;
        SpeedButton1Click();
        return true;
      },
      false);
  add_controller(keys);
  FormCreate();
}

TForm_about::~TForm_about() {
  // A pending hide must not outlive the labels it would hide.
  copy1_.hide_timer.disconnect();
  copy2_.hide_timer.disconnect();
}

void TForm_about::BuildLayout() {
  Layout.set_name("AboutLayout");
  Layout.set_size_request(kAboutWidth, kAboutHeight);

  SetArt(Image1, "logo.png");
  Image1.set_name("Image1");
  Image1.set_alternative_text("HalvorSoft");
  toolkit::SetAccessibleName(Image1, "HalvorSoft");
  toolkit::SetAccessibleDescription(Image1, "Logotipo de HalvorSoft");
  Layout.Place(Image1, Anchor::Left, 50, 30, 79, 80);

  Label1.set_text("HalvorSoft");
  Label1.set_name("Label1");
  Label1.set_xalign(0);
  Label1.set_yalign(0);
  Layout.Place(Label1, Anchor::Left, 170, 16, 145, 36);

  Label2.set_text(content_.credit_line + "\nDesarrollo de Software Personalizado.\n" + content_.location_and_year);
  Label2.set_name("Label2");
  Label2.set_xalign(0);
  Label2.set_yalign(0);
  Layout.Place(Label2, Anchor::Left, 170, 56, 262, 63);

  Label3.set_text(content_.web_address_text);
  Label3.set_name("Label3");
  Label3.set_xalign(0);
  Label3.set_yalign(0);
  Label3.set_cursor("pointer");
  OnPrimaryClick(Label3, [this] { Label3Click(); });
  Label3.set_hexpand(true);
  Label3Link.set_name("Label3Link");
  Label3Link.set_child(Label3);
  MakeKeyboardLink(Label3Link, content_.web_address_text, [this] { Label3Click(); });
  Layout.Place(Label3Link, Anchor::Left, 170, 126, 169, 21);

  PlaceContactBox(Edit1, "Edit1", "Primera dirección de contacto", content_.contact_mail_1, 184);
  PlaceCopyButton(BitBtn1, "BitBtn1", "Copiar la primera dirección", 180);
  BitBtn1.signal_clicked().connect(sigc::mem_fun(*this, &TForm_about::BitBtn1Click));
  PlaceCopiedLabel(Label6, "Label6", 186);

  PlaceContactBox(Edit2, "Edit2", "Segunda dirección de contacto", content_.contact_mail_2, 219);
  PlaceCopyButton(BitBtn2, "BitBtn2", "Copiar la segunda dirección", 215);
  BitBtn2.signal_clicked().connect(sigc::mem_fun(*this, &TForm_about::BitBtn2Click));
  PlaceCopiedLabel(Label7, "Label7", 224);

  Label4.set_text("Contáctame aquí con un clic");
  Label4.set_name("Label4");
  Label4.set_xalign(0);
  Label4.add_css_class("about-heading");
  Layout.Place(Label4, Anchor::Left, 40, 272, 314, 35);

  PlaceLink(Image5, "Image5", "chat.png", 40, 336, 146, 60, "Chat", &TForm_about::Image5Click);
  PlaceLink(Image4, "Image4", "donation.png", 262, 368, 113, 64, "Donar", &TForm_about::Image4Click);
  PlaceLink(Image6, "Image6", "phone_chat.png", 40, 424, 146, 60, "Chat por teléfono", &TForm_about::Image6Click);
  PlaceLink(Image7, "Image7", "mail.png", 40, 512, 146, 60, "E-mail", &TForm_about::Image7Click);

  Label5.set_text("Sígueme en mis Redes Sociales");
  Label5.set_name("Label5");
  Label5.set_xalign(0);
  Label5.add_css_class("about-heading");
  Layout.Place(Label5, Anchor::Left, 40, 624, 345, 35);

  PlaceLink(Image2, "Image2", "social.png", 58, 672, 48, 48, "Página social", &TForm_about::Image2Click);
  PlaceLink(Image3, "Image3", "short_message.png", 128, 672, 48, 48, "Mensajes cortos", &TForm_about::Image3Click);
  PlaceLink(Image8, "Image8", "video.png", 198, 672, 48, 48, "Canal de vídeo", &TForm_about::Image8Click);
  PlaceLink(Image9, "Image9", "group_banner.png", 528, 24, 471, 300, "Grupo", &TForm_about::Image9Click);
  PlaceLink(Image10, "Image10", "short_video_banner.png", 528, 416, 470, 179, "Vídeos cortos",
            &TForm_about::Image10Click);

  SpeedButton1.set_label("Cerrar");
  SpeedButton1.set_name("SpeedButton1");
  SpeedButton1.set_focusable(false);
  SpeedButton1.set_focus_on_click(false);
  SpeedButton1.signal_clicked().connect(sigc::mem_fun(*this, &TForm_about::SpeedButton1Click));
  Layout.Place(SpeedButton1, Anchor::Left, 1008, 680, 110, 40);
}

void TForm_about::PlaceLink(Gtk::Picture& picture, const char* name, const char* resource, int left, int top, int width,
                            int height, const char* description, void (TForm_about::*handler)()) {
  SetArt(picture, resource);
  picture.set_name(name);
  picture.set_cursor("pointer");
  picture.set_alternative_text(description);
  OnPrimaryClick(picture, [this, handler] { (this->*handler)(); });
  MakeKeyboardLink(picture, description, [this, handler] { (this->*handler)(); });
  Layout.Place(picture, Anchor::Left, left, top, width, height);
}

void TForm_about::SetArt(Gtk::Picture& picture, const char* resource) {
  pending_art_.emplace_back(&picture, std::string(kArtPath) + resource);
}

void TForm_about::LoadArt() {
  // A picture that cannot be decoded leaves its place empty; the window
  // works the same without it.
  for (const auto& [picture, resource] : pending_art_) picture->set_paintable(toolkit::LoadArtwork(resource));
  pending_art_.clear();
}

void TForm_about::PlaceContactBox(Gtk::Entry& box, const char* name, const char* spoken, const std::string& text,
                                  int top) {
  box.set_name(name);
  box.set_text(text);
  box.set_editable(false);
  box.set_has_frame(false);
  box.set_width_chars(1);
  box.add_css_class("contact-box");
  toolkit::SetAccessibleName(box, spoken);
  // Being read-only also keeps the toolkit from selecting the whole text
  // when the box takes the focus (the window gives the first box the focus
  // whenever it is shown).
  Layout.Place(box, Anchor::Left, 40, top, 250, 21);
}

void TForm_about::PlaceCopyButton(Gtk::Button& button, const char* name, const char* spoken, int top) {
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set(toolkit::LoadArtwork(std::string(kArtPath) + "copy.png"));
  // The button's name says what the picture shows.
  toolkit::MakePresentational(*icon);
  button.set_child(*icon);
  button.set_name(name);
  button.set_tooltip_text("Copiar");
  toolkit::SetAccessibleName(button, spoken);
  button.add_css_class("copy-button");
  Layout.Place(button, Anchor::Left, 295, top, 30, 28);
}

void TForm_about::PlaceCopiedLabel(Gtk::Label& label, const char* name, int top) {
  label.set_text("Copiado...");
  label.set_name(name);
  label.set_xalign(0);
  label.add_css_class("copied");
  label.set_visible(false);
  Layout.Place(label, Anchor::Left, 332, top, 73, 20);
}

void TForm_about::Copy(CopySlot& slot) {
  get_clipboard()->set_text(slot.box.get_text());
  slot.label.set_visible(true);
  // The label stays for one second from the latest click; the window keeps
  // handling events meanwhile, and hiding the window ends the display.
  slot.hide_timer.disconnect();
  slot.hide_timer = Glib::signal_timeout().connect(
      [&slot] {
        slot.label.set_visible(false);
        return false;
      },
      kCopiedDisplayMs);
}

void TForm_about::EndCopiedDisplays() {
  for (auto* slot : {&copy1_, &copy2_}) {
    slot->hide_timer.disconnect();
    slot->label.set_visible(false);
  }
}

void TForm_about::Open(const std::string& uri) {
  // Whether the desktop could open the address does not matter here: the
  // window stays as it is either way.
  if (desktop_) desktop_->OpenUri(uri);
}

void TForm_about::Label3Click() { Open(content_.home_page); }
void TForm_about::BitBtn1Click() { Copy(copy1_); }
void TForm_about::BitBtn2Click() { Copy(copy2_); }
void TForm_about::Image5Click() { Open(content_.chat); }
void TForm_about::Image4Click() { Open(content_.donation); }
void TForm_about::Image6Click() { Open(content_.phone_chat); }
void TForm_about::Image7Click() { Open(MailtoAddress(content_.contact_mail_1, "Halvorsoft Software")); }
void TForm_about::Image2Click() { Open(content_.social_page); }
void TForm_about::Image3Click() { Open(content_.short_message); }
void TForm_about::Image8Click() { Open(content_.video_channel); }
void TForm_about::Image9Click() { Open(content_.social_group); }
void TForm_about::Image10Click() { Open(content_.short_video); }
void TForm_about::SpeedButton1Click() { close(); }

}  // namespace korvela::ui
