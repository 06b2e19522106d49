#pragma once

#include <functional>
#include <string>

#include <gtkmm/window.h>
#include <sigc++/trackable.h>

namespace korvela::ui {

class WriteDriveWindow;

// Keeps the main window open while a drive is written: closing it (its
// close button, File > close, Ctrl+Q) asks whether to stop and leave the
// drive incomplete, and closes it only once a stopped write has ended. The
// write window belongs to the main window, so the program, which ends with
// the main window, stays while a write runs.
class QuitWhileWriting : public sigc::trackable {
 public:
  // `writer` gives the write window, or null when none was opened.
  QuitWhileWriting(Gtk::Window& main, std::function<WriteDriveWindow*()> writer);

  // The session asks the program to end (SIGTERM): nobody is there to
  // answer a question, so a running write stops after its current block,
  // `tell` gets the sentence about what that left on the drive, and the
  // main window closes once the write has ended.
  void CloseForTermination(const std::function<void(const std::string&)>& tell);

 private:
  bool on_close_requested();

  Gtk::Window& main_;
  std::function<WriteDriveWindow*()> writer_;
};

}  // namespace korvela::ui
