#include "ui/image_file_chooser.h"

#include <giomm/file.h>
#include <gtkmm/filefilter.h>

namespace korvela::ui {

Glib::RefPtr<Gtk::FileChooserNative> MakeImageFileChooser(Gtk::Window& parent, const std::filesystem::path& folder) {
  auto chooser = Gtk::FileChooserNative::create("Choose the image to write", parent, Gtk::FileChooser::Action::OPEN,
                                                "Choose", "Cancel");
  chooser->set_modal(true);
  auto images = Gtk::FileFilter::create();
  images->set_name("Disk images");
  for (const char* pattern : {"*.iso", "*.img", "*.raw", "*.xz", "*.gz", "*.zst", "*.bz2", "*.zip"}) {
    images->add_pattern(pattern);
  }
  auto everything = Gtk::FileFilter::create();
  everything->set_name("All files");
  everything->add_pattern("*");
  chooser->add_filter(images);
  chooser->add_filter(everything);
  try {
    chooser->set_current_folder(Gio::File::create_for_path(folder.string()));
  } catch (const Glib::Error&) {
    // No download folder yet: the chooser starts where it likes.
  }
  return chooser;
}

}  // namespace korvela::ui
