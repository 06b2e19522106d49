#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtkmm/window.h>
#include <sigc++/trackable.h>

namespace korvela::toolkit {

// Owns the short-lived dialogs of one owner (messages, prompts, requests for
// a password) from the moment they are made until they have been answered.
// A dialog cannot be destroyed inside its own signal handlers, so Release
// lets it go on the main loop, after the handler has returned; the dialogs
// still kept go with the keeper. Oldest first, so that dialogs that must
// come up one at a time can be shown in the order they came.
class DialogKeeper : public sigc::trackable {
 public:
  DialogKeeper() = default;
  DialogKeeper(const DialogKeeper&) = delete;
  DialogKeeper& operator=(const DialogKeeper&) = delete;

  // Takes the dialog over and hands back the dialog itself.
  template <typename Dialog>
  Dialog& Keep(std::unique_ptr<Dialog> dialog) {
    Dialog& kept = *dialog;
    dialogs_.push_back(std::move(dialog));
    return kept;
  }

  // Destroys the dialog once the main loop is idle, then calls `after`; both
  // are dropped if the keeper goes first.
  void Release(const Gtk::Window* dialog, std::function<void()> after = {});

  // The dialog kept longest, or null.
  Gtk::Window* Oldest() const { return dialogs_.empty() ? nullptr : dialogs_.front().get(); }
  bool Empty() const { return dialogs_.empty(); }
  // Hands over every dialog still kept, oldest first.
  std::vector<std::unique_ptr<Gtk::Window>> TakeAll() { return std::exchange(dialogs_, {}); }

 private:
  std::vector<std::unique_ptr<Gtk::Window>> dialogs_;
};

}  // namespace korvela::toolkit
