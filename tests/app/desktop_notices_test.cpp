// Notifications of the downloads' endings, sent through the desktop's
// notification service: a fake one on the test's private session bus
// records what the program sends and clicks a notification as a user would.

#include "app/gtk/desktop_notices.h"

#include <giomm/dbusconnection.h>
#include <giomm/dbusownname.h>
#include <gtkmm/application.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/gtk/gtk_test_support.h"

namespace korvela::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// The desktop's notification service as freedesktop.org's Notifications interface
// describes it, holding what it was asked to show.
class FakeNotificationService {
 public:
  struct Shown {
    guint32 id;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  FakeNotificationService() {
    connection_ = Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SESSION);
    auto node = Gio::DBus::NodeInfo::create_for_xml(kIntrospection);
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &FakeNotificationService::OnCall));
    registration_ = connection_->register_object("/org/freedesktop/Notifications", node->lookup_interface(), *vtable_);
    owner_ = Gio::DBus::own_name(
        Gio::DBus::BusType::SESSION, "org.freedesktop.Notifications", {},
        [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&) { owned_ = true; }, {},
        Gio::DBus::BusNameOwnerFlags::REPLACE);
  }
  ~FakeNotificationService() {
    Gio::DBus::unown_name(owner_);
    connection_->unregister_object(registration_);
  }

  bool WaitOwned() {
    return test::SpinUntil([&] { return owned_; }, 10s);
  }
  const std::vector<Shown>& ShownSoFar() const { return shown_; }

  // A click on the notification's body.
  void Click(guint32 id) {
    connection_->emit_signal(
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked", {},
        Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<guint32>::create(id), Glib::Variant<Glib::ustring>::create("default")}));
  }

 private:
  void OnCall(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
              const Glib::ustring&, const Glib::ustring& method, const Glib::VariantContainerBase& parameters,
              const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation) {
    if (method == "Notify") {
      // The toolkit's accessor of a tuple's fields is not const.
      auto fields = parameters;
      Shown shown;
      shown.id = ++next_id_;
      shown.summary = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(fields.get_child(3)).get();
      shown.body = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(fields.get_child(4)).get();
      for (const auto& action :
           Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(fields.get_child(5)).get()) {
        shown.actions.push_back(action);
      }
      shown_.push_back(shown);
      invocation->return_value(Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(shown.id)));
    } else if (method == "GetCapabilities") {
      invocation->return_value(Glib::VariantContainerBase::create_tuple(
          Glib::Variant<std::vector<Glib::ustring>>::create({"actions", "body"})));
    } else if (method == "GetServerInformation") {
      invocation->return_value(Glib::VariantContainerBase::create_tuple(
          {Glib::Variant<Glib::ustring>::create("fake"), Glib::Variant<Glib::ustring>::create("korvela tests"),
           Glib::Variant<Glib::ustring>::create("1"), Glib::Variant<Glib::ustring>::create("1.2")}));
    } else {
      invocation->return_value({});
    }
  }

  Glib::RefPtr<Gio::DBus::Connection> connection_;
  std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  guint32 next_id_ = 0;
  std::vector<Shown> shown_;
};

Glib::RefPtr<Gtk::Application> RegisteredApplication() {
  static Glib::RefPtr<Gtk::Application> application = [] {
    auto made =
        Gtk::Application::create("com.halvorsoft.KorvelaDownloader.NoticeTests", Gio::Application::Flags::NON_UNIQUE);
    made->register_application();
    return made;
  }();
  return application;
}

struct NoticeCase {
  const char* name;
  downloads::ChecksumVerdict verdict;
  bool fail;
  const char* summary;
  const char* body;
};

class DesktopNoticeTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(DesktopNoticeTest, AnEndingIsShownAndItsClickBringsTheRowForward) {
  const auto& c = GetParam();
  FakeNotificationService service;
  ASSERT_TRUE(service.WaitOwned());
  auto application = RegisteredApplication();
  ASSERT_TRUE(application->is_registered());
  downloads::DownloadList list("/downloads");
  std::vector<std::uint64_t> brought_forward;
  DesktopNotices notices(*application, list,
                         {[] { return false; }, [&](std::uint64_t id) { brought_forward.push_back(id); }, {}});

  auto other = list.Add("https://a.example/other.iso");
  auto item = list.Add("https://cdimage.debian.org/debian-12.8.0-amd64-netinst.iso");
  item->SetTarget("/downloads/debian-12.8.0-amd64-netinst.iso");
  item->MarkRunning();
  if (c.fail) {
    item->Fail("The server stopped answering.");
  } else {
    item->Complete("/downloads/debian-12.8.0-amd64-netinst.iso");
    downloads::ChecksumCheck check;
    check.verdict = c.verdict;
    item->SetChecksum(check);
  }
  ASSERT_TRUE(test::SpinUntil([&] { return !service.ShownSoFar().empty(); }, 10s)) << "nothing was shown";
  test::SpinFor(200ms);
  ASSERT_EQ(service.ShownSoFar().size(), 1u) << "one notification for the ending, none for the steps";
  const auto& shown = service.ShownSoFar().front();
  EXPECT_EQ(shown.summary, c.summary);
  EXPECT_EQ(shown.body, c.body);
  EXPECT_NE(std::find(shown.actions.begin(), shown.actions.end(), "default"), shown.actions.end());

  service.Click(shown.id);
  ASSERT_TRUE(test::SpinUntil([&] { return !brought_forward.empty(); }, 10s)) << "the click did nothing";
  EXPECT_EQ(brought_forward, std::vector<std::uint64_t>{item->Id()}) << "the row of the download that ended";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DesktopNoticeTest,
    ::testing::Values(NoticeCase{"verified", downloads::ChecksumVerdict::Verified, false, "Download finished",
                                 "debian-12.8.0-amd64-netinst.iso: SHA-256 verified"},
                      NoticeCase{"mismatch", downloads::ChecksumVerdict::Mismatch, false, "Download finished",
                                 "debian-12.8.0-amd64-netinst.iso: SHA-256 does not match"},
                      NoticeCase{"failed", downloads::ChecksumVerdict::Pending, true, "Download failed",
                                 "debian-12.8.0-amd64-netinst.iso: The server stopped answering."}),
    [](const ::testing::TestParamInfo<NoticeCase>& param_info) { return std::string(param_info.param.name); });

struct WriteCase {
  const char* name;
  media::WriteOutcome outcome;
  const char* message;
  const char* summary;
};

class WriteNoticeTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteNoticeTest, AWritesEndIsShownWithItsReasonAndItsClickBringsTheProgramForward) {
  const auto& c = GetParam();
  FakeNotificationService service;
  ASSERT_TRUE(service.WaitOwned());
  auto application = RegisteredApplication();
  downloads::DownloadList list("/downloads");
  int brought_forward = 0;
  DesktopNotices notices(*application, list, {[] { return false; }, {}, [&] { ++brought_forward; }});
  media::WriteEnd end;
  end.outcome = c.outcome;
  end.message = c.message;
  notices.NotifyWriteEnd(end);
  ASSERT_TRUE(test::SpinUntil([&] { return !service.ShownSoFar().empty(); }, 10s)) << "nothing was shown";
  const auto shown = service.ShownSoFar().front();
  EXPECT_EQ(shown.summary, c.summary);
  EXPECT_EQ(shown.body, c.message);
  service.Click(shown.id);
  ASSERT_TRUE(test::SpinUntil([&] { return brought_forward == 1; }, 10s)) << "the click did nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteNoticeTest,
    ::testing::Values(WriteCase{"written", media::WriteOutcome::Written,
                                "Written and verified. You can remove the drive.", "Drive written"},
                      WriteCase{"failed", media::WriteOutcome::Failed, "The drive was removed while it was written.",
                                "Writing the drive failed"}),
    [](const ::testing::TestParamInfo<WriteCase>& param_info) { return std::string(param_info.param.name); });

TEST(DesktopNotices, NothingIsShownWhileAWindowOfTheProgramIsInFront) {
  FakeNotificationService service;
  ASSERT_TRUE(service.WaitOwned());
  auto application = RegisteredApplication();
  downloads::DownloadList list("/downloads");
  DesktopNotices notices(*application, list, {[] { return true; }, {}, {}});
  auto item = list.Add("https://a.example/one.iso");
  item->MarkRunning();
  item->Fail("gone");
  notices.Notify("write", "Written and verified", "The drive can be removed.");
  test::SpinFor(700ms);
  EXPECT_TRUE(service.ShownSoFar().empty());
}

}  // namespace
}  // namespace korvela::app
