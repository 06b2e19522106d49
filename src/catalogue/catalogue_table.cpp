#include "catalogue/catalogue_table.h"

#include <algorithm>

#include "core/web_address.h"

namespace korvela::catalogue {
namespace {

constexpr const char* kOfficeMedia = "/db/492350F6-3A01-4F97-B9C0-C7C6DDF67D60/media/es-ES/";

CatalogueRow Category(std::string name, std::int32_t picture) {
  return CatalogueRow{true, CatalogueEntry{std::move(name), std::string(), picture}};
}

// The entry's vendor: the host of its site, the entry's own page, and what
// the build settings add for that site (`site` names its field in Origins).
core::VendorScope Vendor(const core::Origins& o, const char* site, const std::string& origin, const std::string& url) {
  core::VendorScope scope;
  scope.entry = url;
  if (auto host = core::HostAndPort(origin); !host.empty()) scope.hosts.push_back(std::move(host));
  scope.pages.push_back(url);
  const auto extras = o.vendor_extras.find(site);
  if (extras == o.vendor_extras.end()) return scope;
  for (auto& host : core::SplitHostList(extras->second.hosts)) {
    if (std::find(scope.hosts.begin(), scope.hosts.end(), host) == scope.hosts.end()) scope.hosts.push_back(host);
  }
  // Split like hosts: addresses hold no spaces or commas that matter here.
  for (const auto& page : core::SplitHostList(extras->second.pages)) {
    scope.pages.push_back(core::IsWebAddress(page) ? page : origin + page);
  }
  return scope;
}

CatalogueRow Entry(std::string name, std::int32_t picture, std::string url, core::VendorScope vendor) {
  return CatalogueRow{false, CatalogueEntry{std::move(name), std::move(url), picture}, std::move(vendor)};
}

std::string LinuxMintDownload(const core::Origins& o) { return o.linuxmint + "/download.php"; }

}  // namespace

std::vector<CatalogueRow> CatalogueTable(const core::Origins& o) {
  const std::string office = o.office_cdn + kOfficeMedia;
  auto entry = [&o](std::string name, std::int32_t picture, const char* site, const std::string& origin,
                    std::string url) {
    auto vendor = Vendor(o, site, origin, url);
    return Entry(std::move(name), picture, std::move(url), std::move(vendor));
  };
  return {
      Category("Sistema Operativo Windows", 0),
      entry("Windows 11", 11, "microsoft_download", o.microsoft_download,
            o.microsoft_download + "/es-es/software-download/windows11"),
      entry("Windows 10", 12, "microsoft_download", o.microsoft_download,
            o.microsoft_download + "/es-es/software-download/windows10ISO"),
      entry("Windows 8.1", 13, "microsoft_download", o.microsoft_download,
            o.microsoft_download + "/es-es/software-download/windows8ISO"),
      Category("Suite Offimatica", 1),
      entry("Office 2021 Pro Plus", 15, "office_cdn", o.office_cdn, office + "ProPlus2021Retail.img"),
      entry("Office 2019 Pro Plus", 16, "office_cdn", o.office_cdn, office + "ProPlus2019Retail.img"),
      entry("Office 2016 Pro Plus", 17, "office_cdn", o.office_cdn, office + "ProPlusRetail.img"),
      entry("Office 2013 Pro", 18, "office_redirect", o.office_redirect,
            o.office_redirect + "/r/rlidO15C2RMediaDownload?p1=db&p2=es-ES&p3=ProfessionalRetail"),
      Category("Sistema Operativo Linux", 2),
      entry("Ubuntu Linux", 19, "ubuntu", o.ubuntu, o.ubuntu + "/download/desktop"),
      entry("Fedora Linux", 20, "fedora", o.fedora, o.fedora + "/es/workstation/download/"),
      entry("OpenSuse Linux", 21, "opensuse", o.opensuse, o.opensuse + "/"),
      entry("Debian Linux", 22, "debian", o.debian, o.debian + "/"),
      entry("Manjaro Linux", 23, "manjaro", o.manjaro, o.manjaro + "/download/"),
      entry("Linux Mint", 24, "linuxmint", o.linuxmint, LinuxMintDownload(o)),
      entry("Arch Linux", 25, "archlinux", o.archlinux, o.archlinux + "/download/"),
      entry("Raspberry OS Linux", 26, "raspberrypi", o.raspberrypi, o.raspberrypi + "/software/"),
      Category("Disco de Rescate", 3),
      entry("SystemRescue", 27, "systemrescue", o.systemrescue, o.systemrescue + "/Download/"),
      entry("Rescatux", 28, "supergrubdisk", o.supergrubdisk,
            o.supergrubdisk + "/category/download/rescatuxdownloads/rescatux-stable/"),
      entry("Kaspersky Rescue Disk", 29, "kaspersky", o.kaspersky, o.kaspersky + "/downloads/free-rescue-disk"),
      entry("Dr.Web CureIt", 30, "drweb", o.drweb, o.drweb + "/aid_admin/?lng=en"),
      entry("Knoppix", 32, "knoppix", o.knoppix, o.knoppix + "/knoppix-mirrors/index-en.html"),
      entry("Rescuezilla", 33, "rescuezilla", o.rescuezilla, o.rescuezilla + "/download"),
  };
}

std::vector<core::VendorScope> VendorScopes(const core::Origins& origins) {
  std::vector<core::VendorScope> scopes;
  for (auto& row : CatalogueTable(origins)) {
    if (!row.IsCategory) scopes.push_back(std::move(row.Vendor));
  }
  return scopes;
}

std::string FirstPageAddress(const core::Origins& origins) { return LinuxMintDownload(origins); }

bool PointsStraightAtImage(const std::string& address, const core::Origins& origins) {
  const auto starts_with = [&address](const std::string& prefix) { return address.rfind(prefix, 0) == 0; };
  return starts_with(origins.office_cdn + kOfficeMedia) || starts_with(origins.office_redirect + "/r/");
}

}  // namespace korvela::catalogue
