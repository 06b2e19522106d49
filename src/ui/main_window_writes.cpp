// The main window's part in writing images: File > "Write image file to
// USB drive...", the write window it opens, and the program's writes.

#include "toolkit/gui_thread.h"
#include "ui/image_file_chooser.h"
#include "ui/main_window.h"

namespace korvela::ui {

void TMiniBrowserFrm::WriteImageFileClick() {
  image_chooser_ = MakeImageFileChooser(*this, Downloads().Folder());
  image_chooser_->signal_response().connect([this](int response) {
    auto chooser = std::move(image_chooser_);
    if (response != Gtk::ResponseType::ACCEPT) return;
    if (auto file = chooser->get_file(); file && !file->get_path().empty()) WriteChosenFile(file->get_path());
  });
  image_chooser_->show();
}

void TMiniBrowserFrm::WriteChosenFile(const std::filesystem::path& path) {
  // A download of this run keeps its verdicts, and its refusal, under
  // whatever name it is chosen by.
  const ChosenImage chosen = ImageOfChosenFile(path, Downloads());
  if (chosen.refusal) return deps_.desktop->ShowMessage(*chosen.refusal);
  ShowWriteDriveWindow(chosen.image);
}

void TMiniBrowserFrm::ShowWriteDriveWindow(const ImageToWrite& image) {
  if (write_drive_window_ && write_drive_window_->Writing()) {
    write_drive_window_->present();
    if (write_drive_window_->Image().path != image.path) {
      deps_.desktop->ShowMessage("A drive is being written: wait for the write to end before writing another image.");
    }
    return;
  }
  if (!drive_services_) drive_services_ = deps_.drive_services ? deps_.drive_services() : DriveServices{};
  drive_services_->writes = Writes();
  write_drive_window_.reset();
  write_drive_window_ = std::make_unique<WriteDriveWindow>(this, image, *drive_services_, Downloads().Folder());
  write_drive_window_->present();
}

media::WriteService* TMiniBrowserFrm::Writes() {
  if (deps_.writes) return deps_.writes;
  if (!own_writes_) own_writes_ = std::make_unique<media::WriteService>(toolkit::GuiThreadPoster());
  return own_writes_.get();
}

}  // namespace korvela::ui
