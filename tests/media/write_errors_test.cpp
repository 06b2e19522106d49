#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "media/media_texts.h"
#include "media/udisks_drive_access.h"
#include "media/write_errors.h"

namespace korvela::media {
namespace {

TEST(WriteErrorsTest, ErrorsOfTheWriteAreToldApartAsTheUserNeedsThem) {
  const struct {
    int error_number;
    bool first_write;
    WriteFailure failure;
  } cases[] = {
      {EPERM, true, WriteFailure::WriteProtected},
      {EROFS, true, WriteFailure::WriteProtected},
      {EACCES, true, WriteFailure::WriteProtected},
      {EROFS, false, WriteFailure::WriteProtected},
      {EPERM, false, WriteFailure::Io},
      {ENOSPC, false, WriteFailure::NoSpace},
      {ENOSPC, true, WriteFailure::NoSpace},
      {EFBIG, false, WriteFailure::NoSpace},
      {EIO, false, WriteFailure::Io},
      {EINVAL, true, WriteFailure::Io},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyWriteError(c.error_number, c.first_write), c.failure)
        << c.error_number << (c.first_write ? " on the first write" : " later");
  }
  for (int removal : {EIO, ENODEV, ENXIO, ENOMEDIUM, ESHUTDOWN}) EXPECT_TRUE(SuggestsRemoval(removal)) << removal;
  for (int other : {EPERM, ENOSPC, EINVAL, EROFS}) EXPECT_FALSE(SuggestsRemoval(other)) << other;
  EXPECT_EQ(FailureText(WriteFailure::WriteProtected), "The drive is write-protected.");
  EXPECT_EQ(FailureText(WriteFailure::Removed), "The drive was removed before the image was written.");
  EXPECT_EQ(FailureText(WriteFailure::Mismatch),
            "The drive does not read back what was written: it may be faulty or counterfeit.");
}

Glib::Error RemoteError(const char* name, const char* message) {
  return Glib::Error(g_dbus_error_new_for_dbus_error(name, message));
}

TEST(WriteErrorsTest, TheDriveServicesRefusalsAreReadFromTheirErrorNames) {
  const struct {
    const char* name;
    AccessFailure failure;
    const char* text;
  } cases[] = {
      {"org.freedesktop.UDisks2.Error.NotAuthorized", AccessFailure::NotAuthorized, kNotAuthorizedText},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", AccessFailure::NotAuthorized, kNotAuthorizedText},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", AccessFailure::NoAgent, kNoAgentText},
      {"org.freedesktop.DBus.Error.UnknownObject", AccessFailure::Gone, kRemovedText},
      {"org.freedesktop.DBus.Error.UnknownMethod", AccessFailure::Gone, kRemovedText},
      {"org.freedesktop.UDisks2.Error.NotMounted", AccessFailure::NotMounted, nullptr},
      {"org.freedesktop.UDisks2.Error.Failed", AccessFailure::Other, nullptr},
  };
  for (const auto& c : cases) {
    const AccessResult result = AccessResultOf(RemoteError(c.name, "the service's words"));
    EXPECT_EQ(result.failure, c.failure) << c.name;
    EXPECT_EQ(result.message, "the service's words") << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(OpenFailureText(result), c.text) << c.name;
    }
  }
  EXPECT_EQ(OpenFailureText(AccessResultOf(RemoteError("org.freedesktop.UDisks2.Error.Failed", "Device busy"))),
            "The drive could not be opened: Device busy");
  EXPECT_EQ(AccessResultOf(Glib::Error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "x"))).failure,
            AccessFailure::Cancelled);
}

}  // namespace
}  // namespace korvela::media
