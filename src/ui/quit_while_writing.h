#pragma once

#include <functional>
#include <string>

#include <gtkmm/window.h>
#include <sigc++/trackable.h>

#include "core/receiver_guard.h"
#include "media/write_service.h"
#include "toolkit/dialog_keeper.h"
#include "toolkit/question_dialog.h"

namespace korvela::ui {

class WriteDriveWindow;

// Keeps the main window open while the program writes a drive: closing it
// (its close button, File > close, Ctrl+Q) asks whether to stop and leave
// the drive incomplete, and closes it only once every stopped write has
// ended. The writes belong to the program's write service; the question
// comes up over the write window that shows one, else over the main window.
class QuitWhileWriting : public sigc::trackable {
 public:
  // `writes` gives the program's write service; `writer` the write window,
  // or null when none was opened.
  QuitWhileWriting(Gtk::Window& main, std::function<media::WriteService*()> writes,
                   std::function<WriteDriveWindow*()> writer);

  // The session asks the program to end (SIGTERM): nobody is there to
  // answer a question, so every running write stops after its current
  // block, `tell` gets the sentence about what that left on the drive, and
  // the main window closes once the writes have ended.
  void CloseForTermination(const std::function<void(const std::string&)>& tell);

  // The question asked over the main window (no write window shows the
  // write) while it is open, else null.
  toolkit::QuestionDialog* StopQuestion() const { return question_; }

 private:
  bool on_close_requested();
  // Stops every write, then closes the main window.
  void StopAllThenClose();

  Gtk::Window& main_;
  std::function<media::WriteService*()> writes_;
  std::function<WriteDriveWindow*()> writer_;
  toolkit::DialogKeeper questions_;
  toolkit::QuestionDialog* question_ = nullptr;
  core::ReceiverGuard guard_;
};

}  // namespace korvela::ui
