#include "media/udisks_drive_access.h"

#include <gio/gio.h>

#include <map>

#include <giomm/asyncresult.h>
#include <giomm/cancellable.h>
#include <giomm/dbuserrorutils.h>
#include <giomm/unixfdlist.h>
#include <glibmm/main.h>

#include "media/media_texts.h"
#include "media/udisks_objects.h"

namespace korvela::media {
namespace {

using Options = std::map<Glib::ustring, Glib::VariantBase>;

Glib::VariantContainerBase OptionsOnly(const Options& options = {}) {
  return Glib::VariantContainerBase::create_tuple(Glib::Variant<Options>::create(options));
}

}  // namespace

AccessResult AccessResultOf(const Glib::Error& error) {
  if (g_error_matches(error.gobj(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {AccessFailure::Cancelled, "Cancelled"};
  const std::string remote = RemoteErrorName(error);
  Glib::Error stripped = error;
  Gio::DBus::ErrorUtils::strip_remote_error(stripped);
  const std::string message = stripped.what();
  if (remote == "org.freedesktop.UDisks2.Error.NotAuthorized" ||
      remote == "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed") {
    return {AccessFailure::NotAuthorized, message};
  }
  // udisksd asks polkit with interaction allowed: "can obtain" comes back
  // when the password could have been asked for but nobody was there to ask.
  if (remote == "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain") return {AccessFailure::NoAgent, message};
  if (remote == "org.freedesktop.UDisks2.Error.NotMounted") return {AccessFailure::NotMounted, message};
  if (remote == "org.freedesktop.DBus.Error.UnknownObject" || remote == "org.freedesktop.DBus.Error.UnknownMethod" ||
      remote == "org.freedesktop.DBus.Error.UnknownInterface") {
    return {AccessFailure::Gone, message};
  }
  if (g_error_matches(error.gobj(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return {AccessFailure::Other, "The drive service gave no answer in time."};
  }
  return {AccessFailure::Other, message};
}

std::string OpenFailureText(const AccessResult& result) {
  switch (result.failure) {
    case AccessFailure::None:
      return {};
    case AccessFailure::NotAuthorized:
      return kNotAuthorizedText;
    case AccessFailure::NoAgent:
      return kNoAgentText;
    case AccessFailure::Gone:
      return kRemovedText;
    case AccessFailure::Cancelled:
      return kCancelledBeforeText;
    case AccessFailure::NotMounted:
    case AccessFailure::Other:
      break;
  }
  return "The drive could not be opened: " + result.message;
}

struct UDisksDriveAccess::State : std::enable_shared_from_this<State> {
  Glib::RefPtr<Gio::DBus::Connection> connection;
  Glib::RefPtr<Gio::Cancellable> cancellable = Gio::Cancellable::create();

  // GDBus refuses a call on a malformed path without ever answering: such a
  // call is answered here, later, as every other is.
  static bool ValidPath(const std::string& path, std::function<void()> refuse) {
    if (g_variant_is_object_path(path.c_str())) return true;
    Glib::RefPtr<Glib::MainContext> context = Glib::MainContext::get_thread_default();
    if (!context) context = Glib::MainContext::get_default();
    context->signal_idle().connect_once([refuse] { refuse(); });
    return false;
  }

  // Runs `call` with the bus, connecting to the system bus first if needed.
  void WithBus(std::function<void(const Glib::RefPtr<Gio::DBus::Connection>&, const AccessResult&)> call) {
    if (connection) {
      call(connection, {});
      return;
    }
    Gio::DBus::Connection::get(
        Gio::DBus::BusType::SYSTEM,
        [weak = weak_from_this(), call](const Glib::RefPtr<Gio::AsyncResult>& result) {
          try {
            auto bus = Gio::DBus::Connection::get_finish(result);
            if (auto state = weak.lock()) state->connection = bus;
            call(bus, {});
          } catch (const Glib::Error& error) {
            call({}, AccessResultOf(error));
          }
        },
        cancellable);
  }

  void Simple(const std::string& path, const char* interface, const char* method,
              std::function<void(AccessResult)> done) {
    if (!ValidPath(path, [done] { done({AccessFailure::Gone, "no such object"}); })) return;
    auto cancel = cancellable;
    WithBus([path, interface, method, done, cancel](const Glib::RefPtr<Gio::DBus::Connection>& bus,
                                                    const AccessResult& failed) {
      if (!bus) return done(failed);
      bus->call(
          path, interface, method, OptionsOnly(),
          [bus, done](const Glib::RefPtr<Gio::AsyncResult>& result) {
            try {
              bus->call_finish(result);
              done({});
            } catch (const Glib::Error& error) {
              done(AccessResultOf(error));
            }
          },
          cancel, kUDisksName);
    });
  }
};

UDisksDriveAccess::UDisksDriveAccess(Glib::RefPtr<Gio::DBus::Connection> connection)
    : state_(std::make_shared<State>()) {
  state_->connection = std::move(connection);
}

UDisksDriveAccess::~UDisksDriveAccess() { state_->cancellable->cancel(); }

void UDisksDriveAccess::Unmount(const std::string& block_object_path, std::function<void(AccessResult)> done) {
  state_->Simple(block_object_path, kFilesystemInterface, "Unmount", std::move(done));
}

void UDisksDriveAccess::OpenDevice(const std::string& block_object_path, int open_flags,
                                   std::function<void(OpenResult)> done) {
  if (!State::ValidPath(block_object_path, [done] { done({{AccessFailure::Gone, "no such object"}, {}}); })) return;
  auto cancel = state_->cancellable;
  state_->WithBus([block_object_path, open_flags, done, cancel](const Glib::RefPtr<Gio::DBus::Connection>& bus,
                                                                const AccessResult& failed) {
    if (!bus) return done({failed, {}});
    const Options options = {{"flags", Glib::Variant<gint32>::create(open_flags)}};
    const auto parameters = Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<Glib::ustring>::create("rw"), Glib::Variant<Options>::create(options)});
    const int timeout = static_cast<int>(std::chrono::milliseconds(kOpenTimeout).count());
    bus->call(
        block_object_path, kBlockInterface, "OpenDevice", parameters,
        [bus, done](const Glib::RefPtr<Gio::AsyncResult>& result) {
          try {
            Glib::RefPtr<Gio::UnixFDList> descriptors;
            Glib::VariantContainerBase reply = bus->call_finish(result, descriptors);
            const GVariant* handle = reply.get_child(0).gobj();
            if (!descriptors || !g_variant_is_of_type(const_cast<GVariant*>(handle), G_VARIANT_TYPE_HANDLE)) {
              return done({{AccessFailure::Other, "the drive service sent no descriptor"}, {}});
            }
            // get() hands out a copy; the list closes its own when it goes.
            core::UniqueFd fd(descriptors->get(g_variant_get_handle(const_cast<GVariant*>(handle))));
            done({{}, std::move(fd)});
          } catch (const Glib::Error& error) {
            done({AccessResultOf(error), {}});
          }
        },
        cancel, Glib::RefPtr<Gio::UnixFDList>(), kUDisksName, timeout,
        Gio::DBus::CallFlags::ALLOW_INTERACTIVE_AUTHORIZATION);
  });
}

void UDisksDriveAccess::Rescan(const std::string& block_object_path, std::function<void(AccessResult)> done) {
  state_->Simple(block_object_path, kBlockInterface, "Rescan", std::move(done));
}

void UDisksDriveAccess::PowerOff(const std::string& drive_object_path, std::function<void(AccessResult)> done) {
  state_->Simple(drive_object_path, kDriveInterface, "PowerOff", std::move(done));
}

void UDisksDriveAccess::Eject(const std::string& drive_object_path, std::function<void(AccessResult)> done) {
  state_->Simple(drive_object_path, kDriveInterface, "Eject", std::move(done));
}

void UDisksDriveAccess::Cancel() {
  state_->cancellable->cancel();
  state_->cancellable = Gio::Cancellable::create();
}

}  // namespace korvela::media
