#pragma once

#include <map>
#include <string>

namespace korvela::core {

// The scheme and host ("https://host") of every outside site the program
// talks to. The defaults come from the build settings; tests swap single
// origins for loopback servers without a second build.
struct Origins {
  std::string microsoft_download;
  std::string office_cdn;
  std::string office_redirect;
  std::string ubuntu;
  std::string fedora;
  std::string opensuse;
  std::string debian;
  std::string manjaro;
  std::string linuxmint;
  std::string archlinux;
  std::string raspberrypi;
  std::string systemrescue;
  std::string supergrubdisk;
  std::string kaspersky;
  std::string drweb;
  std::string knoppix;
  std::string rescuezilla;
  std::string webview2;
  std::string update;
  std::string maker;
  // Beside each catalogue site's own host, the vendor's other hosts and
  // download pages, keyed by the site's field name above ("debian"): host
  // lists and page lists as core::SplitHostList reads them, pages as paths
  // on the site or whole addresses (see core::VendorScope).
  struct VendorExtras {
    std::string hosts;
    std::string pages;
  };
  std::map<std::string, VendorExtras> vendor_extras;
};

Origins DefaultOrigins();

// Addresses that are built from the origins above.
std::string RuntimePageAddress(const Origins& origins);
std::string RuntimeDownloadSectionAddress(const Origins& origins);
std::string UpdateBaseAddress(const Origins& origins);
std::string MakerHomeAddress(const Origins& origins);
std::string ProductPageAddressFor(const Origins& origins);

}  // namespace korvela::core
