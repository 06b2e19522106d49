#include "core/origins.h"

#include "korvela/build_settings.h"

namespace korvela::core {
namespace {

std::string Secure(const char* host) { return std::string("https://") + host; }

}  // namespace

Origins DefaultOrigins() {
  using namespace korvela::build;
  Origins o;
  o.microsoft_download = Secure(kMicrosoftDownloadHost);
  o.office_cdn = Secure(kOfficeCdnHost);
  o.office_redirect = Secure(kOfficeRedirectHost);
  o.ubuntu = Secure(kUbuntuHost);
  o.fedora = Secure(kFedoraHost);
  o.opensuse = Secure(kOpenSuseHost);
  o.debian = Secure(kDebianHost);
  o.manjaro = Secure(kManjaroHost);
  o.linuxmint = Secure(kLinuxMintHost);
  o.archlinux = Secure(kArchLinuxHost);
  o.raspberrypi = Secure(kRaspberryPiHost);
  o.systemrescue = Secure(kSystemRescueHost);
  o.supergrubdisk = Secure(kSuperGrubDiskHost);
  o.kaspersky = Secure(kKasperskyHost);
  o.drweb = Secure(kDrWebHost);
  o.knoppix = Secure(kKnoppixHost);
  o.rescuezilla = Secure(kRescuezillaHost);
  o.webview2 = Secure(kWebView2Host);
  o.update = Secure(kUpdateHost);
  o.maker = Secure(kMakerHost);
  o.vendor_extras = {
      {"microsoft_download", {kMicrosoftDownloadFileHosts, kMicrosoftDownloadPages}},
      {"office_cdn", {kOfficeCdnFileHosts, kOfficeCdnPages}},
      {"office_redirect", {kOfficeRedirectFileHosts, kOfficeRedirectPages}},
      {"ubuntu", {kUbuntuFileHosts, kUbuntuPages}},
      {"fedora", {kFedoraFileHosts, kFedoraPages}},
      {"opensuse", {kOpenSuseFileHosts, kOpenSusePages}},
      {"debian", {kDebianFileHosts, kDebianPages}},
      {"manjaro", {kManjaroFileHosts, kManjaroPages}},
      {"linuxmint", {kLinuxMintFileHosts, kLinuxMintPages}},
      {"archlinux", {kArchLinuxFileHosts, kArchLinuxPages}},
      {"raspberrypi", {kRaspberryPiFileHosts, kRaspberryPiPages}},
      {"systemrescue", {kSystemRescueFileHosts, kSystemRescuePages}},
      {"supergrubdisk", {kSuperGrubDiskFileHosts, kSuperGrubDiskPages}},
      {"kaspersky", {kKasperskyFileHosts, kKasperskyPages}},
      {"drweb", {kDrWebFileHosts, kDrWebPages}},
      {"knoppix", {kKnoppixFileHosts, kKnoppixPages}},
      {"rescuezilla", {kRescuezillaFileHosts, kRescuezillaPages}},
  };
  return o;
}

std::string RuntimePageAddress(const Origins& origins) {
  return origins.webview2 + "/en-us/microsoft-edge/webview2/?form=MA13LH";
}

std::string RuntimeDownloadSectionAddress(const Origins& origins) {
  return origins.webview2 + "/en-us/microsoft-edge/webview2/#download-section";
}

std::string UpdateBaseAddress(const Origins& origins) { return origins.update + "/tamberlo/ini_updates/main/"; }

std::string MakerHomeAddress(const Origins& origins) { return origins.maker + "/"; }

std::string ProductPageAddressFor(const Origins& origins) { return origins.maker + "/korvela-downloader"; }

}  // namespace korvela::core
