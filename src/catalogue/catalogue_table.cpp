#include "catalogue/catalogue_table.h"

namespace korvela::catalogue {
namespace {

constexpr const char* kOfficeMedia = "/db/492350F6-3A01-4F97-B9C0-C7C6DDF67D60/media/es-ES/";

CatalogueRow Category(std::string name, std::int32_t picture) {
  return CatalogueRow{true, CatalogueEntry{std::move(name), std::string(), picture}};
}

CatalogueRow Entry(std::string name, std::int32_t picture, std::string url) {
  return CatalogueRow{false, CatalogueEntry{std::move(name), std::move(url), picture}};
}

std::string LinuxMintDownload(const core::Origins& o) { return o.linuxmint + "/download.php"; }

}  // namespace

std::vector<CatalogueRow> CatalogueTable(const core::Origins& o) {
  const std::string office = o.office_cdn + kOfficeMedia;
  return {
      Category("Sistema Operativo Windows", 0),
      Entry("Windows 11", 11, o.microsoft_download + "/es-es/software-download/windows11"),
      Entry("Windows 10", 12, o.microsoft_download + "/es-es/software-download/windows10ISO"),
      Entry("Windows 8.1", 13, o.microsoft_download + "/es-es/software-download/windows8ISO"),
      Category("Suite Offimatica", 1),
      Entry("Office 2021 Pro Plus", 15, office + "ProPlus2021Retail.img"),
      Entry("Office 2019 Pro Plus", 16, office + "ProPlus2019Retail.img"),
      Entry("Office 2016 Pro Plus", 17, office + "ProPlusRetail.img"),
      Entry("Office 2013 Pro", 18,
            o.office_redirect + "/r/rlidO15C2RMediaDownload?p1=db&p2=es-ES&p3=ProfessionalRetail"),
      Category("Sistema Operativo Linux", 2),
      Entry("Ubuntu Linux", 19, o.ubuntu + "/download/desktop"),
      Entry("Fedora Linux", 20, o.fedora + "/es/workstation/download/"),
      Entry("OpenSuse Linux", 21, o.opensuse + "/"),
      Entry("Debian Linux", 22, o.debian + "/"),
      Entry("Manjaro Linux", 23, o.manjaro + "/download/"),
      Entry("Linux Mint", 24, LinuxMintDownload(o)),
      Entry("Arch Linux", 25, o.archlinux + "/download/"),
      Entry("Raspberry OS Linux", 26, o.raspberrypi + "/software/"),
      Category("Disco de Rescate", 3),
      Entry("SystemRescue", 27, o.systemrescue + "/Download/"),
      Entry("Rescatux", 28, o.supergrubdisk + "/category/download/rescatuxdownloads/rescatux-stable/"),
      Entry("Kaspersky Rescue Disk", 29, o.kaspersky + "/downloads/free-rescue-disk"),
      Entry("Dr.Web CureIt", 30, o.drweb + "/aid_admin/?lng=en"),
      Entry("Knoppix", 32, o.knoppix + "/knoppix-mirrors/index-en.html"),
      Entry("Rescuezilla", 33, o.rescuezilla + "/download"),
  };
}

std::string FirstPageAddress(const core::Origins& origins) { return LinuxMintDownload(origins); }

bool PointsStraightAtImage(const std::string& address, const core::Origins& origins) {
  const auto starts_with = [&address](const std::string& prefix) { return address.rfind(prefix, 0) == 0; };
  return starts_with(origins.office_cdn + kOfficeMedia) || starts_with(origins.office_redirect + "/r/");
}

}  // namespace korvela::catalogue
