#include "catalogue/catalogue_table.h"

#include <gtest/gtest.h>

#include <set>

namespace korvela::catalogue {
namespace {

struct ExpectedRow {
  bool category;
  const char* name;
  int picture;
  const char* url;  // with the default hosts
};

const ExpectedRow kExpected[] = {
    {true, "Sistema Operativo Windows", 0, ""},
    {false, "Windows 11", 11, "https://www.microsoft.com/es-es/software-download/windows11"},
    {false, "Windows 10", 12, "https://www.microsoft.com/es-es/software-download/windows10ISO"},
    {false, "Windows 8.1", 13, "https://www.microsoft.com/es-es/software-download/windows8ISO"},
    {true, "Suite Offimatica", 1, ""},
    {false, "Office 2021 Pro Plus", 15,
     "https://officecdn.microsoft.com/db/492350F6-3A01-4F97-B9C0-C7C6DDF67D60/media/es-ES/ProPlus2021Retail.img"},
    {false, "Office 2019 Pro Plus", 16,
     "https://officecdn.microsoft.com/db/492350F6-3A01-4F97-B9C0-C7C6DDF67D60/media/es-ES/ProPlus2019Retail.img"},
    {false, "Office 2016 Pro Plus", 17,
     "https://officecdn.microsoft.com/db/492350F6-3A01-4F97-B9C0-C7C6DDF67D60/media/es-ES/ProPlusRetail.img"},
    {false, "Office 2013 Pro", 18,
     "https://officeredir.microsoft.com/r/rlidO15C2RMediaDownload?p1=db&p2=es-ES&p3=ProfessionalRetail"},
    {true, "Sistema Operativo Linux", 2, ""},
    {false, "Ubuntu Linux", 19, "https://ubuntu.com/download/desktop"},
    {false, "Fedora Linux", 20, "https://fedoraproject.org/es/workstation/download/"},
    {false, "OpenSuse Linux", 21, "https://www.opensuse.org/"},
    {false, "Debian Linux", 22, "https://www.debian.org/"},
    {false, "Manjaro Linux", 23, "https://manjaro.org/download/"},
    {false, "Linux Mint", 24, "https://www.linuxmint.com/download.php"},
    {false, "Arch Linux", 25, "https://archlinux.org/download/"},
    {false, "Raspberry OS Linux", 26, "https://www.raspberrypi.com/software/"},
    {true, "Disco de Rescate", 3, ""},
    {false, "SystemRescue", 27, "https://www.system-rescue.org/Download/"},
    {false, "Rescatux", 28, "https://www.supergrubdisk.org/category/download/rescatuxdownloads/rescatux-stable/"},
    {false, "Kaspersky Rescue Disk", 29, "https://www.kaspersky.com/downloads/free-rescue-disk"},
    {false, "Dr.Web CureIt", 30, "https://free.drweb.com/aid_admin/?lng=en"},
    {false, "Knoppix", 32, "https://www.knopper.net/knoppix-mirrors/index-en.html"},
    {false, "Rescuezilla", 33, "https://rescuezilla.com/download"},
};

TEST(CatalogueTable, RowsInOrderWithDefaultHosts) {
  const auto rows = CatalogueTable(core::DefaultOrigins());
  ASSERT_EQ(rows.size(), std::size(kExpected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(rows[i].IsCategory, kExpected[i].category);
    EXPECT_EQ(rows[i].Entry.Name, kExpected[i].name);
    EXPECT_EQ(rows[i].Entry.ImageIndex, kExpected[i].picture);
    EXPECT_EQ(rows[i].Entry.Url, kExpected[i].url);
  }
}

TEST(CatalogueTable, PicturesAreDistinctAndWithinTheList) {
  std::set<int> seen;
  for (const auto& row : CatalogueTable(core::DefaultOrigins())) {
    EXPECT_GE(row.Entry.ImageIndex, 0);
    EXPECT_LT(row.Entry.ImageIndex, kPictureCount);
    EXPECT_TRUE(seen.insert(row.Entry.ImageIndex).second) << row.Entry.Name;
  }
}

TEST(CatalogueTable, EveryAddressFollowsTheOriginSettings) {
  // Swapping every origin moves every address, and the first page with the
  // "Linux Mint" row.
  core::Origins loopback = core::DefaultOrigins();
  for (auto* origin : {&loopback.microsoft_download, &loopback.office_cdn, &loopback.office_redirect, &loopback.ubuntu,
                       &loopback.fedora, &loopback.opensuse, &loopback.debian, &loopback.manjaro, &loopback.linuxmint,
                       &loopback.archlinux, &loopback.raspberrypi, &loopback.systemrescue, &loopback.supergrubdisk,
                       &loopback.kaspersky, &loopback.drweb, &loopback.knoppix, &loopback.rescuezilla}) {
    *origin = "http://127.0.0.1:9";
  }
  for (const auto& row : CatalogueTable(loopback)) {
    if (row.IsCategory) continue;
    EXPECT_EQ(row.Entry.Url.rfind("http://127.0.0.1:9/", 0), 0u) << row.Entry.Url;
  }
  EXPECT_EQ(FirstPageAddress(loopback), "http://127.0.0.1:9/download.php");
  EXPECT_EQ(FirstPageAddress(core::DefaultOrigins()), "https://www.linuxmint.com/download.php");
}

}  // namespace
}  // namespace korvela::catalogue
