#include "catalogue/catalogue_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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

// Each entry's vendor is a list of exact hosts and pages: its own site and
// what the build settings add, never a shared host that anyone can publish
// on under the vendor's name.
TEST(CatalogueVendors, EveryEntryNamesItsVendorsHostsAndPagesExactly) {
  const std::set<std::string> shared = {"github.com",
                                        "objects.githubusercontent.com",
                                        "gitlab.com",
                                        "sourceforge.net",
                                        "downloads.sourceforge.net",
                                        "salsa.debian.org",
                                        "wiki.debian.org",
                                        "forums.linuxmint.com",
                                        "forum.manjaro.org",
                                        "bbs.archlinux.org",
                                        "aur.archlinux.org",
                                        "gitlab.archlinux.org",
                                        "debian.org",
                                        "discussion.fedoraproject.org",
                                        "forums.opensuse.org",
                                        "build.opensuse.org"};
  const auto origins = core::DefaultOrigins();
  const auto scopes = VendorScopes(origins);
  std::size_t entries = 0;
  for (const auto& row : CatalogueTable(origins)) {
    if (row.IsCategory) {
      EXPECT_TRUE(row.Vendor.Empty()) << row.Entry.Name;
      continue;
    }
    ++entries;
    const auto& vendor = row.Vendor;
    EXPECT_EQ(vendor.entry, row.Entry.Url);
    EXPECT_TRUE(core::AddressOnListedHost(vendor.hosts, row.Entry.Url)) << row.Entry.Name;
    EXPECT_TRUE(core::PageListed(vendor.pages, row.Entry.Url)) << row.Entry.Name;
    for (const auto& host : vendor.hosts) {
      EXPECT_FALSE(shared.count(host)) << row.Entry.Name << ": " << host;
      EXPECT_EQ(host.find_first_of("*/ "), std::string::npos) << row.Entry.Name << ": " << host;
    }
    for (const auto& page : vendor.pages) EXPECT_EQ(page.rfind("https://", 0), 0u) << row.Entry.Name << ": " << page;
  }
  EXPECT_EQ(scopes.size(), entries);

  const auto debian = std::find_if(scopes.begin(), scopes.end(), [](const core::VendorScope& scope) {
    return scope.entry == "https://www.debian.org/";
  });
  ASSERT_NE(debian, scopes.end());
  EXPECT_EQ(debian->hosts, (std::vector<std::string>{"www.debian.org", "cdimage.debian.org", "get.debian.org"}));
  const auto mint = std::find_if(scopes.begin(), scopes.end(), [](const core::VendorScope& scope) {
    return scope.entry == "https://www.linuxmint.com/download.php";
  });
  ASSERT_NE(mint, scopes.end());
  EXPECT_TRUE(core::PageListed(mint->pages, "https://www.linuxmint.com/edition.php?id=319"));
  EXPECT_FALSE(core::PageListed(mint->pages, "https://forums.linuxmint.com/viewtopic.php?t=1"));
}

// A test swaps a site for a loopback server and names its other hosts and
// pages as values, without a second build.
TEST(CatalogueVendors, FollowTheOriginAndTheVendorSettings) {
  auto origins = core::DefaultOrigins();
  origins.archlinux = "https://127.0.0.1:8443";
  origins.vendor_extras["archlinux"] = {"localhost:9443, 127.0.0.2", "/iso/ https://127.0.0.3/releases/"};
  const auto scopes = VendorScopes(origins);
  const auto arch = std::find_if(scopes.begin(), scopes.end(), [](const core::VendorScope& scope) {
    return scope.entry == "https://127.0.0.1:8443/download/";
  });
  ASSERT_NE(arch, scopes.end());
  EXPECT_EQ(arch->hosts, (std::vector<std::string>{"127.0.0.1:8443", "localhost:9443", "127.0.0.2"}));
  EXPECT_EQ(arch->pages, (std::vector<std::string>{"https://127.0.0.1:8443/download/", "https://127.0.0.1:8443/iso/",
                                                   "https://127.0.0.3/releases/"}));
}

}  // namespace
}  // namespace korvela::catalogue
