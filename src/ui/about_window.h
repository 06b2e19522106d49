#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include "core/desktop.h"
#include "core/origins.h"
#include "ui/anchored_layout.h"
#include "ui/focus_box.h"

namespace korvela::ui {

// Client area of the about window, in pixels.
inline constexpr int kAboutWidth = 1150;
inline constexpr int kAboutHeight = 762;

// How long a "Copiado..." label stays up after its copy button was clicked.
inline constexpr unsigned int kCopiedDisplayMs = 1000;

// The maker's texts, contact addresses and link targets the about window shows
// and opens. The defaults come from the build settings.
struct AboutContent {
  std::string home_page;
  std::string web_address_text;
  std::string credit_line;
  std::string location_and_year;
  std::string contact_mail_1;
  std::string contact_mail_2;
  std::string social_page;
  std::string social_group;
  std::string short_message;
  std::string video_channel;
  std::string short_video;
  std::string donation;
  std::string chat;
  std::string phone_chat;
};

AboutContent DefaultAboutContent(const core::Origins& origins);

// A "mailto:" address for a new message to `address` with the given subject,
// both percent-encoded so that any text makes a well-formed address.
std::string MailtoAddress(const std::string& address, const std::string& subject);

// The about window: the maker's logo, credits, copyable contact addresses and
// the pictures that open the maker's contact channels and pages. It is made
// once and only shown and hidden afterwards.
class TForm_about : public Gtk::Window {
 public:
  TForm_about(core::Desktop* desktop, AboutContent content);
  ~TForm_about() override;

  // Handlers, public so that tests can drive them as the toolkit would.
  void FormCreate() {}
  void Label3Click();
  void BitBtn1Click();
  void BitBtn2Click();
  void Image5Click();
  void Image4Click();
  void Image6Click();
  void Image7Click();
  void Image2Click();
  void Image3Click();
  void Image8Click();
  void Image9Click();
  void Image10Click();
  void SpeedButton1Click();

  const AboutContent& Content() const { return content_; }

  // Named controls, reachable by tests.
  AnchoredLayout Layout{kAboutWidth, kAboutHeight};
  Gtk::Picture Image1;
  Gtk::Label Label1;
  Gtk::Label Label2;
  Gtk::Label Label3;
  // Holds Label3 and takes the keyboard focus for it: a label cannot.
  FocusBox Label3Link;
  Gtk::Entry Edit1;
  Gtk::Button BitBtn1;
  Gtk::Label Label6;
  Gtk::Entry Edit2;
  Gtk::Button BitBtn2;
  Gtk::Label Label7;
  Gtk::Label Label4;
  Gtk::Picture Image5;
  Gtk::Picture Image4;
  Gtk::Picture Image6;
  Gtk::Picture Image7;
  Gtk::Label Label5;
  Gtk::Picture Image2;
  Gtk::Picture Image3;
  Gtk::Picture Image8;
  Gtk::Picture Image9;
  Gtk::Picture Image10;
  Gtk::Button SpeedButton1;

 private:
  // One copy button with its box, its "Copiado..." label and the pending hide.
  struct CopySlot {
    Gtk::Entry& box;
    Gtk::Label& label;
    sigc::connection hide_timer;
  };

  void BuildLayout();
  void PlaceLink(Gtk::Picture& picture, const char* name, const char* resource, int left, int top, int width,
                 int height, const char* description, void (TForm_about::*handler)());
  // The spoken names are what a screen reader announces for the control.
  void PlaceContactBox(Gtk::Entry& box, const char* name, const char* spoken, const std::string& text, int top);
  void PlaceCopyButton(Gtk::Button& button, const char* name, const char* spoken, int top);
  void PlaceCopiedLabel(Gtk::Label& label, const char* name, int top);
  void Copy(CopySlot& slot);
  void EndCopiedDisplays();
  void Open(const std::string& uri);
  void SetArt(Gtk::Picture& picture, const char* resource);
  void LoadArt();

  core::Desktop* desktop_;
  // The pictures are drawn from their SVG sources when the window is first
  // realized, not when it is built: most runs never open this window.
  std::vector<std::pair<Gtk::Picture*, std::string>> pending_art_;
  AboutContent content_;
  CopySlot copy1_{Edit1, Label6, {}};
  CopySlot copy2_{Edit2, Label7, {}};
};

}  // namespace korvela::ui
