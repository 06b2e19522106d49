#include "media/udisks_stick_access.h"

#include <gio/gio.h>

#include <map>

#include <giomm/asyncresult.h>
#include <giomm/cancellable.h>
#include <glibmm/main.h>

#include "media/udisks_drive_access.h"
#include "media/udisks_objects.h"

namespace korvela::media {
namespace {

using Options = std::map<Glib::ustring, Glib::VariantBase>;
constexpr const char* kPartitionTableInterface = "org.freedesktop.UDisks2.PartitionTable";
// GPT's Basic Data partition: what Windows and every UEFI firmware read.
constexpr const char* kBasicDataType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
// Zeroing a large drive and making its filesystem take minutes.
constexpr int kLongCallMs = 60 * 60 * 1000;

template <typename T>
Glib::VariantBase V(const T& value) {
  return Glib::Variant<T>::create(value);
}

}  // namespace

struct UDisksStickAccess::State : std::enable_shared_from_this<State> {
  Glib::RefPtr<Gio::DBus::Connection> connection;
  Glib::RefPtr<Gio::Cancellable> cancellable = Gio::Cancellable::create();

  // Runs `method` and hands its reply (or the failure) to `done`, later,
  // on this thread's main context.
  void Call(const std::string& path, const char* interface, const char* method,
            const Glib::VariantContainerBase& parameters,
            std::function<void(AccessResult, Glib::VariantContainerBase)> done) {
    if (!g_variant_is_object_path(path.c_str())) {
      Glib::MainContext::get_default()->signal_idle().connect_once([done] {
        done({AccessFailure::Gone, "no such object"}, {});
      });
      return;
    }
    auto cancel = cancellable;
    const auto run = [path, interface, method, parameters, done,
                      cancel](const Glib::RefPtr<Gio::DBus::Connection>& bus) {
      bus->call(
          path, interface, method, parameters,
          [bus, done](const Glib::RefPtr<Gio::AsyncResult>& result) {
            try {
              done({}, bus->call_finish(result));
            } catch (const Glib::Error& error) {
              done(AccessResultOf(error), {});
            }
          },
          cancel, kUDisksName, kLongCallMs, Gio::DBus::CallFlags::ALLOW_INTERACTIVE_AUTHORIZATION);
    };
    if (connection) return run(connection);
    Gio::DBus::Connection::get(
        Gio::DBus::BusType::SYSTEM,
        [weak = weak_from_this(), run, done](const Glib::RefPtr<Gio::AsyncResult>& result) {
          try {
            auto bus = Gio::DBus::Connection::get_finish(result);
            if (auto state = weak.lock()) state->connection = bus;
            run(bus);
          } catch (const Glib::Error& error) {
            done(AccessResultOf(error), {});
          }
        },
        cancellable);
  }
};

UDisksStickAccess::UDisksStickAccess(Glib::RefPtr<Gio::DBus::Connection> connection)
    : state_(std::make_shared<State>()) {
  state_->connection = std::move(connection);
}

UDisksStickAccess::~UDisksStickAccess() { state_->cancellable->cancel(); }

void UDisksStickAccess::FormatGpt(const std::string& block_object_path, std::function<void(AccessResult)> done) {
  const Options options = {{"erase", V<Glib::ustring>("zero")}, {"tear-down", V<bool>(true)}};
  state_->Call(block_object_path, kBlockInterface, "Format",
               Glib::VariantContainerBase::create_tuple({V<Glib::ustring>("gpt"), V<Options>(options)}),
               [done](AccessResult result, Glib::VariantContainerBase) { done(std::move(result)); });
}

void UDisksStickAccess::CreateFatPartition(const std::string& block_object_path, const std::string& label,
                                           std::function<void(AccessResult, std::string)> done) {
  // Offset 0 and size 0: udisksd aligns the start and takes all the room.
  const Options format = {{"label", V<Glib::ustring>(label)}, {"tear-down", V<bool>(true)}};
  const auto parameters = Glib::VariantContainerBase::create_tuple(
      {V<guint64>(0), V<guint64>(0), V<Glib::ustring>(kBasicDataType), V<Glib::ustring>(label), V<Options>({}),
       V<Glib::ustring>("vfat"), V<Options>(format)});
  state_->Call(block_object_path, kPartitionTableInterface, "CreatePartitionAndFormat", parameters,
               [done](AccessResult result, Glib::VariantContainerBase reply) {
                 if (!result.ok()) return done(std::move(result), {});
                 const auto path =
                     Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(reply.get_child(0));
                 done({}, path.get());
               });
}

void UDisksStickAccess::Mount(const std::string& block_object_path,
                              std::function<void(AccessResult, std::string)> done) {
  state_->Call(block_object_path, kFilesystemInterface, "Mount",
               Glib::VariantContainerBase::create_tuple(V<Options>({})),
               [done](AccessResult result, Glib::VariantContainerBase reply) {
                 if (!result.ok()) return done(std::move(result), {});
                 done({}, Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(reply.get_child(0)).get());
               });
}

void UDisksStickAccess::Cancel() {
  state_->cancellable->cancel();
  state_->cancellable = Gio::Cancellable::create();
}

}  // namespace korvela::media
