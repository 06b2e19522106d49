#include "ui/quit_while_writing.h"

#include <memory>

#include "ui/stop_write_question.h"
#include "ui/write_drive_window.h"

namespace korvela::ui {

QuitWhileWriting::QuitWhileWriting(Gtk::Window& main, std::function<media::WriteService*()> writes,
                                   std::function<WriteDriveWindow*()> writer)
    : main_(main), writes_(std::move(writes)), writer_(std::move(writer)) {
  main_.signal_close_request().connect(sigc::mem_fun(*this, &QuitWhileWriting::on_close_requested), false);
}

bool QuitWhileWriting::on_close_requested() {
  media::WriteService* writes = writes_ ? writes_() : nullptr;
  WriteDriveWindow* writer = writer_ ? writer_() : nullptr;
  const bool window_writes = writer && writer->Writing();
  if (!window_writes && !(writes && writes->Writing())) return false;
  if (window_writes) {
    // The window that shows the write asks, and says what stopping left.
    writer->AskToStop(guard_.Guarded([this] { StopAllThenClose(); }));
    return true;
  }
  if (question_) {
    question_->present();
    return true;
  }
  auto& dialog = questions_.Keep(std::make_unique<toolkit::QuestionDialog>(StopWriteQuestion()));
  dialog.set_name("StopWriteQuestion");
  dialog.set_transient_for(main_);
  dialog.OnAnswer([this, raw = &dialog](int answer) {
    question_ = nullptr;
    questions_.Release(raw);
    if (answer == kStopWriting) StopAllThenClose();
  });
  question_ = &dialog;
  dialog.present();
  return true;
}

void QuitWhileWriting::StopAllThenClose() {
  media::WriteService* writes = writes_ ? writes_() : nullptr;
  if (!writes) {
    main_.close();
    return;
  }
  writes->CancelAll();
  writes->WhenIdle(guard_.Guarded([this] { main_.close(); }));
}

void QuitWhileWriting::CloseForTermination(const std::function<void(const std::string&)>& tell) {
  media::WriteService* writes = writes_ ? writes_() : nullptr;
  WriteDriveWindow* writer = writer_ ? writer_() : nullptr;
  if (question_) question_->response(kKeepWriting);
  const bool window_writes = writer && writer->Writing();
  if (!window_writes && !(writes && writes->Writing())) {
    main_.close();
    return;
  }
  // The window's write stops through its Cancel, so that it shows what was
  // left; the service stops the rest.
  if (window_writes) writer->StopThen(nullptr);
  if (!writes) return;
  writes->CancelAll();
  writes->WhenIdle(guard_.Guarded([this, writes, tell] {
    if (tell && writes->LastEnd())
      tell("A drive was being written when the program was asked to end. " + writes->LastEnd()->message);
    main_.close();
  }));
}

}  // namespace korvela::ui
