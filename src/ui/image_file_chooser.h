#pragma once

#include <filesystem>

#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>

namespace korvela::ui {

// File > "Write image file to USB drive...": the chooser of an image on
// disk, its disk images first and every file one choice away, starting in
// `folder` (the download folder) when there is one.
Glib::RefPtr<Gtk::FileChooserNative> MakeImageFileChooser(Gtk::Window& parent, const std::filesystem::path& folder);

}  // namespace korvela::ui
