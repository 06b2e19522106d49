#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include "downloads/downloads.h"
#include "core/desktop.h"
#include "ui/checksum_panel.h"
#include "ui/image_to_write.h"

namespace korvela::ui {

// One download in the dialog: name, progress, sizes, speed, time left and
// state, with the actions that fit the state.
class DownloadRow : public Gtk::Box {
 public:
  DownloadRow(std::shared_ptr<downloads::DownloadItem> item, core::Desktop& desktop);
  void Refresh();
  // What a screen reader announces for the row: name, state, progress.
  std::string SpokenSummary() const;

  Gtk::Label Name;
  Gtk::ProgressBar Progress;
  Gtk::Label Bytes;
  Gtk::Label Speed;
  Gtk::Label TimeLeft;
  Gtk::Label State;
  Gtk::Button AllowButton{"Allow"};
  Gtk::Button BlockButton{"Block"};
  Gtk::Button PauseButton{"Pause"};
  Gtk::Button ResumeButton{"Resume"};
  Gtk::Button CancelButton{"Cancel"};
  Gtk::Button OpenButton{"Open"};
  Gtk::Button ShowFolderButton{"Show in folder"};
  // Once complete: opens the window "Write to USB drive" for the file.
  Gtk::Button WriteButton{"Write to USB drive..."};
  // Once complete: the SHA-256 and whether it matches the published one.
  ChecksumPanel Checksum;

 private:
  std::shared_ptr<downloads::DownloadItem> item_;
  core::Desktop& desktop_;
  Gtk::Box details_{Gtk::Orientation::HORIZONTAL, 12};
  Gtk::Box actions_{Gtk::Orientation::HORIZONTAL, 6};
};

// The downloads of this run, newest last. It is an ordinary window beside
// the main window and follows the download list as it changes.
class DownloadsDialog : public Gtk::Window {
 public:
  DownloadsDialog(Gtk::Window& parent, downloads::DownloadList& downloads, core::Desktop& desktop);

  // The user chose another download folder (from the chooser that "Change
  // folder..." opens, or ChooseFolder in tests).
  sigc::signal<void(const std::filesystem::path&)>& signal_folder_chosen() { return folder_chosen_; }
  void ChooseFolder(const std::filesystem::path& folder);
  // A finished download is to be written to a USB drive ("Write to USB
  // drive..." on its row, when its checksum does not refuse it).
  sigc::signal<void(const ImageToWrite&)>& signal_write_requested() { return write_requested_; }
  Gtk::Label FolderLabel;
  Gtk::Button ChangeFolderButton{"Change folder..."};

  // The row of a download, or null before the dialog has seen it.
  DownloadRow* RowFor(std::uint64_t id);
  std::size_t RowCount() const { return rows_.size(); }

 private:
  void on_download_added(const std::shared_ptr<downloads::DownloadItem>& item);
  void on_download_changed(const std::shared_ptr<downloads::DownloadItem>& item);
  void on_change_folder_clicked();
  void on_folder_changed();
  void on_write_clicked(const std::shared_ptr<downloads::DownloadItem>& item);

  Glib::RefPtr<Gtk::FileChooserNative> chooser_;
  sigc::signal<void(const std::filesystem::path&)> folder_chosen_;
  sigc::signal<void(const ImageToWrite&)> write_requested_;
  Gtk::Box layout_{Gtk::Orientation::VERTICAL, 0};
  Gtk::Box folder_bar_{Gtk::Orientation::HORIZONTAL, 8};

  downloads::DownloadList& downloads_;
  core::Desktop& desktop_;
  Gtk::ScrolledWindow scroller_;
  Gtk::ListBox list_;
  Gtk::Label empty_label_{"No downloads yet."};
  std::map<std::uint64_t, DownloadRow*> rows_;
};

// Texts of a download's state, speed and time left as the dialog shows them.
std::string DownloadStateText(const downloads::DownloadItem& item);

// A folder as the downloads window names it: under `home` as "~/Downloads",
// anywhere else as it is.
std::string FolderForReading(const std::filesystem::path& folder, const std::filesystem::path& home);
std::string DownloadBytesText(const downloads::DownloadItem& item);
std::string DownloadSpeedText(const downloads::DownloadItem& item);
std::string DownloadTimeLeftText(const downloads::DownloadItem& item);

}  // namespace korvela::ui
