#include "ui/quit_while_writing.h"

#include "ui/write_drive_window.h"

namespace korvela::ui {

QuitWhileWriting::QuitWhileWriting(Gtk::Window& main, std::function<WriteDriveWindow*()> writer)
    : main_(main), writer_(std::move(writer)) {
  main_.signal_close_request().connect(sigc::mem_fun(*this, &QuitWhileWriting::on_close_requested), false);
}

bool QuitWhileWriting::on_close_requested() {
  WriteDriveWindow* writer = writer_();
  if (!writer || !writer->Writing()) return false;
  writer->AskToStop([this] { main_.close(); });
  return true;
}

void QuitWhileWriting::CloseForTermination(const std::function<void(const std::string&)>& tell) {
  WriteDriveWindow* writer = writer_();
  if (!writer || !writer->Writing()) {
    main_.close();
    return;
  }
  writer->StopThen([this, writer, tell] {
    if (tell && writer->LastEnd())
      tell("A drive was being written when the program was asked to end. " + writer->LastEnd()->message);
    main_.close();
  });
}

}  // namespace korvela::ui
