#include "app/gtk/desktop_notices.h"

#include <giomm/notification.h>
#include <giomm/simpleaction.h>
#include <gtkmm/window.h>

#include <string>

namespace korvela::app {

bool AnyWindowInFront() {
  // Every window of the process counts, also those the application does not
  // list (the downloads window, the write window).
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (window && window->is_active()) return true;
  }
  return false;
}

DesktopNotices::DesktopNotices(Gtk::Application& application, downloads::DownloadList& list, Hooks hooks)
    : application_(application), hooks_(std::move(hooks)) {
  auto action = Gio::SimpleAction::create(kShowDownloadAction, Glib::VariantType("t"));
  action->signal_activate().connect([this](const Glib::VariantBase& parameter) {
    if (!hooks_.show_download || !parameter.is_of_type(Glib::VariantType("t"))) return;
    hooks_.show_download(Glib::VariantBase::cast_dynamic<Glib::Variant<guint64>>(parameter).get());
  });
  application_.add_action(action);
  application_.add_action(kShowProgramAction, [this] {
    if (hooks_.show_program) hooks_.show_program();
  });
  endings_ = std::make_unique<DownloadEndings>(list, [this](const DownloadEnding& ending) {
    Notify("download-" + std::to_string(ending.id), ending.title, ending.body, ending.id);
  });
  suspend_guard_ = std::make_unique<DownloadSuspendGuard>(list, [this]() -> std::function<void()> {
    // No window is named: the downloads belong to the program, not to one.
    const guint cookie =
        gtk_application_inhibit(application_.gobj(), nullptr, GTK_APPLICATION_INHIBIT_SUSPEND, "Downloads are running");
    if (cookie == 0) return {};
    return [this, cookie] { gtk_application_uninhibit(application_.gobj(), cookie); };
  });
}

DesktopNotices::~DesktopNotices() {
  suspend_guard_.reset();
  endings_.reset();
  application_.remove_action(kShowDownloadAction);
  application_.remove_action(kShowProgramAction);
}

void DesktopNotices::Notify(const std::string& id, const std::string& title, const std::string& body,
                            std::optional<std::uint64_t> download) {
  if (hooks_.in_front && hooks_.in_front()) return;
  if (!application_.is_registered()) return;
  auto notification = Gio::Notification::create(title);
  notification->set_body(body);
  // Always an action of its own: without one a click would activate the
  // application as if it were started again.
  if (download) {
    notification->set_default_action_variant(std::string("app.") + kShowDownloadAction,
                                             Glib::Variant<guint64>::create(*download));
  } else {
    notification->set_default_action(std::string("app.") + kShowProgramAction);
  }
  application_.send_notification(id, notification);
}

void DesktopNotices::NotifyWriteEnd(const media::WriteEnd& end) {
  const char* title = end.outcome == media::WriteOutcome::Written  ? "Drive written"
                      : end.outcome == media::WriteOutcome::Failed ? "Writing the drive failed"
                                                                   : "Writing the drive stopped";
  Notify("write", title, end.message);
}

}  // namespace korvela::app
