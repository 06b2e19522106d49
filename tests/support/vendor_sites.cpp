#include "support/vendor_sites.h"

#include <set>
#include <stdexcept>

#include "support/random_bytes.h"
#include "verify/digest.h"
#include "verify/pinned_keys.h"

namespace korvela::test {
namespace {

using downloads::ChecksumVerdict;
using downloads::SignatureVerdict;
using verify::DigestHex;
using verify::HashAlgorithm;

constexpr const char* kWeak = " matches (a weak check: it finds damage, not tampering)";

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

}  // namespace

VendorSigners::VendorSigners() { revoked.Revoke(); }

void VendorSigners::WriteKeyFolder(const std::filesystem::path& folder) const {
  vendor.WriteKeyFile(folder, "korvela-test", "Korvela Test", {"127.0.0.1"});
  other.WriteKeyFile(folder, "other-vendor", "Other Vendor", {"other-vendor.invalid"});
  revoked.WriteKeyFile(folder, "revoked", "Revoked", {"127.0.0.1"});
}

std::string VendorSigners::KeyText(const TestSigner& signer, const std::string& vendor_name) const {
  return vendor_name + " signing key (" + verify::ShortFingerprint(signer.Fingerprint()) + ")";
}

std::vector<VendorSite> VendorSites(const std::string& image, const VendorSigners& keys) {
  const auto sha256 = DigestHex(HashAlgorithm::Sha256, image);
  const auto sha512 = DigestHex(HashAlgorithm::Sha512, image);
  const auto b2 = DigestHex(HashAlgorithm::Blake2b512, image);
  const auto sha1 = DigestHex(HashAlgorithm::Sha1, image);
  const auto md5 = DigestHex(HashAlgorithm::Md5, image);
  const std::string other256(64, 'e');
  const std::string signed_by = "Signed by " + keys.KeyText(keys.vendor, "Korvela Test");
  std::vector<VendorSite> sites;
  auto add = [&](VendorSite site) {
    if (site.hash_text.empty()) {
      site.hash_text = site.hash == ChecksumVerdict::NotFound   ? "No published checksum found"
                       : site.hash == ChecksumVerdict::Mismatch ? site.algorithm + " mismatch"
                                                                : site.algorithm + " verified";
    }
    if (site.signature_text.empty()) {
      site.signature_text = site.signature == SignatureVerdict::Signed ? signed_by : "No signature published";
    }
    sites.push_back(std::move(site));
  };

  {
    VendorSite s{"ubuntu", "ubuntu-24.04.1-desktop-amd64.iso"};
    const auto sums = other256 + " *ubuntu-24.04.1-live-server-amd64.iso\n" + sha256 + " *" + s.image_name + "\n";
    s.primary = {{"/24.04.1/SHA256SUMS", sums}, {"/24.04.1/SHA256SUMS.gpg", keys.vendor.SignDetached(sums, true)}};
    s.link_path = "/24.04.1/" + s.image_name;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    // The image's name is not the CHECKSUM's, and the download reaches the
    // file through a redirect to a mirror, which lists the folder.
    VendorSite s{"fedora", "Fedora-Workstation-Live-42-1.1.x86_64.iso"};
    const std::string checksum = "Fedora-Workstation-42-1.1-x86_64-CHECKSUM";
    const auto text = "# Fedora-Workstation-Live-42-1.1.x86_64.iso: " + std::to_string(image.size()) +
                      " bytes\nSHA256 (Fedora-Workstation-Live-42-1.1.x86_64.iso) = " + sha256 + "\n";
    s.mirror = {{"/pub/fedora/releases/42/Workstation/x86_64/iso/" + checksum, keys.vendor.ClearSign(text)}};
    s.mirror_index = true;
    s.link_path = "/download/Fedora-Workstation-Live-42-1.1.x86_64.iso";
    s.mirror_path = "/pub/fedora/releases/42/Workstation/x86_64/iso/" + s.image_name;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    // The "Current" alias's checksum file, beside the alias, names the dated
    // snapshot, where the alias sends the download: a mirror, which
    // publishes nothing beside it.
    VendorSite s{"opensuse", "openSUSE-Tumbleweed-DVD-x86_64-Current.iso"};
    const std::string snapshot = "openSUSE-Tumbleweed-DVD-x86_64-Snapshot20250101-Media.iso";
    const auto text = sha256 + "  " + snapshot + "\n";
    s.primary = {{"/tumbleweed/iso/" + s.image_name + ".sha256", text},
                 {"/tumbleweed/iso/" + s.image_name + ".sha256.asc", keys.vendor.SignDetached(text, true)}};
    s.link_path = "/tumbleweed/iso/" + s.image_name;
    s.mirror_path = "/tumbleweed/iso/" + snapshot;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    VendorSite s{"debian", "debian-12.8.0-amd64-netinst.iso"};
    const auto sums256 = other256 + "  debian-edu-12.8.0-amd64-netinst.iso\n" + sha256 + "  " + s.image_name + "\n";
    const auto sums512 = sha512 + "  " + s.image_name + "\n";
    s.primary = {{"/debian-cd/current/amd64/iso-cd/SHA256SUMS", sums256},
                 {"/debian-cd/current/amd64/iso-cd/SHA256SUMS.sign", keys.vendor.SignDetached(sums256, true)},
                 {"/debian-cd/current/amd64/iso-cd/SHA512SUMS", sums512},
                 {"/debian-cd/current/amd64/iso-cd/SHA512SUMS.sign", keys.vendor.SignDetached(sums512, true)}};
    s.link_path = "/debian-cd/current/amd64/iso-cd/" + s.image_name;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    // A folder that keeps only the SHA-512 list, found through the index.
    VendorSite s{"debian_sha512_only", "debian-12.8.0-amd64-netinst.iso"};
    const auto sums512 = sha512 + "  " + s.image_name + "\n";
    s.mirror = {{"/archive/12.8.0/SHA512SUMS", sums512},
                {"/archive/12.8.0/SHA512SUMS.sign", keys.vendor.SignDetached(sums512, true)}};
    s.mirror_index = true;
    s.link_path = "/cdimage/archive/" + s.image_name;
    s.mirror_path = "/archive/12.8.0/" + s.image_name;
    s.algorithm = "SHA-512";
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    VendorSite s{"manjaro", "manjaro-kde-24.2.1-241216-linux612.iso"};
    const std::string folder = "/kde/24.2.1/";
    s.primary = {{folder + s.image_name + ".sha256", sha256 + "  " + s.image_name + "\n"},
                 {folder + s.image_name + ".sha512", sha512 + "  " + s.image_name + "\n"},
                 {folder + s.image_name + ".sha1", sha1 + "  " + s.image_name + "\n"},
                 {folder + s.image_name + ".sig", keys.vendor.SignDetached(image, false)}};
    s.link_path = folder + s.image_name;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    VendorSite s{"linuxmint", "linuxmint-22.1-cinnamon-64bit.iso"};
    const auto sums = other256 + " *linuxmint-22.1-mate-64bit.iso\n" + sha256 + " *" + s.image_name + "\n";
    s.primary = {{"/stable/22.1/sha256sum.txt", sums},
                 {"/stable/22.1/sha256sum.txt.gpg", keys.vendor.SignDetached(sums, true)}};
    s.link_path = "/stable/22.1/" + s.image_name;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    // The dated image and its undated alias are both listed; the signature
    // is over the image itself.
    VendorSite s{"archlinux", "archlinux-2025.01.01-x86_64.iso"};
    const std::string folder = "/iso/2025.01.01/";
    s.primary = {{folder + "sha256sums.txt",
                  sha256 + "  archlinux-2025.01.01-x86_64.iso\n" + sha256 + "  archlinux-x86_64.iso\n"},
                 {folder + "b2sums.txt", b2 + "  archlinux-2025.01.01-x86_64.iso\n" + b2 + "  archlinux-x86_64.iso\n"},
                 {folder + s.image_name + ".sig", keys.vendor.SignDetached(image, false)}};
    s.link_path = folder + s.image_name;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    // A mirror that keeps only the BLAKE2b list.
    VendorSite s{"archlinux_b2sums_only", "archlinux-2025.01.01-x86_64.iso"};
    s.mirror = {{"/archlinux/iso/latest/b2sums.txt", b2 + "  archlinux-2025.01.01-x86_64.iso\n"}};
    s.mirror_index = true;
    s.link_path = "/iso/latest/" + s.image_name;
    s.mirror_path = "/archlinux/iso/latest/" + s.image_name;
    s.algorithm = "BLAKE2b-512";
    add(s);
  }
  {
    // The hash of the compressed file, and no signature.
    VendorSite s{"raspberrypi", "2024-11-19-raspios-bookworm-arm64.img.xz"};
    s.primary = {{"/raspios_arm64/images/" + s.image_name + ".sha256", sha256 + "  " + s.image_name + "\n"}};
    s.link_path = "/raspios_arm64/images/" + s.image_name;
    add(s);
  }
  {
    VendorSite s{"systemrescue", "systemrescue-11.03-amd64.iso"};
    s.primary = {{"/releases/11.03/" + s.image_name + ".sha256", sha256 + "  " + s.image_name + "\n"},
                 {"/releases/11.03/" + s.image_name + ".sha512", sha512 + "  " + s.image_name + "\n"},
                 {"/releases/11.03/" + s.image_name + ".asc", keys.vendor.SignDetached(image, true)}};
    s.link_path = "/releases/11.03/" + s.image_name;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    // Only MD5 and SHA-1, each signed; the index shows them.
    VendorSite s{"knoppix", "KNOPPIX_V9.1DVD-2021-01-25-EN.iso"};
    const std::string folder = "/knoppix-dvd/";
    const auto md5_text = md5 + " *" + s.image_name + "\n";
    const auto sha1_text = sha1 + " *" + s.image_name + "\n";
    s.mirror = {{folder + s.image_name + ".md5", md5_text},
                {folder + s.image_name + ".md5.asc", keys.vendor.SignDetached(md5_text, true)},
                {folder + s.image_name + ".sha1", sha1_text},
                {folder + s.image_name + ".sha1.asc", keys.vendor.SignDetached(sha1_text, true)}};
    s.mirror_index = true;
    s.link_path = "/get/" + s.image_name;
    s.mirror_path = folder + s.image_name;
    s.algorithm = "SHA-1";
    s.hash_text = std::string("SHA-1") + kWeak;
    s.signature = SignatureVerdict::Signed;
    add(s);
  }
  {
    // A Knoppix mirror that lists no folder: the MD5 file beside the image
    // is found all the same.
    VendorSite s{"knoppix_mirror_without_index", "KNOPPIX_V9.1DVD-2021-01-25-EN.iso"};
    s.mirror = {{"/knoppix-dvd/" + s.image_name + ".md5", md5 + " *" + s.image_name + "\n"}};
    s.link_path = "/get/" + s.image_name;
    s.mirror_path = "/knoppix-dvd/" + s.image_name;
    s.algorithm = "MD5";
    s.hash_text = std::string("MD5") + kWeak;
    add(s);
  }
  {
    // Only NAME.sha512 beside the image, no index.
    VendorSite s{"sha512_file_beside_only", "systemrescue-11.03-amd64.iso"};
    s.primary = {{"/releases/11.03/" + s.image_name + ".sha512", sha512 + "  " + s.image_name + "\n"}};
    s.link_path = "/releases/11.03/" + s.image_name;
    s.algorithm = "SHA-512";
    add(s);
  }
  {
    // An MD5 file beside the image and a SHA-512 list that only the index
    // shows: the stronger one wins, since the weak files are tried last.
    VendorSite s{"weak_file_beside_strong_list_in_index", "KNOPPIX_V9.1DVD-2021-01-25-EN.iso"};
    s.mirror = {{"/knoppix-dvd/" + s.image_name + ".md5", md5 + " *" + s.image_name + "\n"},
                {"/knoppix-dvd/SHA512SUMS", sha512 + " *" + s.image_name + "\n"}};
    s.mirror_index = true;
    s.link_path = "/get/" + s.image_name;
    s.mirror_path = "/knoppix-dvd/" + s.image_name;
    s.algorithm = "SHA-512";
    add(s);
  }
  {
    VendorSite s{"rescuezilla", "rescuezilla-2.5.1-64bit.noble.iso"};
    const std::string folder = "/releases/download/2.5.1/";
    s.primary = {{folder + "SHA256SUM", sha256 + "  " + s.image_name + "\n"},
                 {folder + "SHA1SUM", sha1 + "  " + s.image_name + "\n"},
                 {folder + "MD5SUM", md5 + "  " + s.image_name + "\n"}};
    s.link_path = folder + s.image_name;
    add(s);
  }
  {
    VendorSite s{"rescatux_md5_only", "rescatux-0.74.iso"};
    s.mirror = {{"/rescatux/0.74/MD5SUM", md5 + "  " + s.image_name + "\n"}};
    s.mirror_index = true;
    s.link_path = "/download/" + s.image_name;
    s.mirror_path = "/rescatux/0.74/" + s.image_name;
    s.algorithm = "MD5";
    s.hash_text = std::string("MD5") + kWeak;
    add(s);
  }
  for (const char* vendor : {"kaspersky", "drweb"}) {
    VendorSite s{std::string(vendor) + "_nothing_published", std::string(vendor) + "-rescue-disk.iso"};
    s.link_path = "/rescue/" + s.image_name;
    s.hash = ChecksumVerdict::NotFound;
    add(s);
  }

  // The ways a signature goes wrong, on the Ubuntu layout.
  auto ubuntu_like = [&](const std::string& label, const std::string& signature, SignatureVerdict verdict,
                         std::string text) {
    VendorSite s{label, "ubuntu-24.04.1-desktop-amd64.iso"};
    const auto sums = sha256 + " *" + s.image_name + "\n";
    s.primary = {{"/24.04.1/SHA256SUMS", sums}, {"/24.04.1/SHA256SUMS.gpg", signature}};
    s.link_path = "/24.04.1/" + s.image_name;
    s.signature = verdict;
    s.signature_text = std::move(text);
    add(s);
  };
  const auto sums_for_image = sha256 + " *ubuntu-24.04.1-desktop-amd64.iso\n";
  ubuntu_like("signed_by_another_vendors_key", keys.other.SignDetached(sums_for_image, true),
              SignatureVerdict::OtherVendor,
              "Signed by a key of another vendor: " + keys.KeyText(keys.other, "Other Vendor"));
  ubuntu_like("signed_by_a_revoked_key", keys.revoked.SignDetached(sums_for_image, true), SignatureVerdict::KeyNotValid,
              "Signed by a revoked or expired key: " + keys.KeyText(keys.revoked, "Revoked"));
  ubuntu_like("signature_over_other_content", keys.vendor.SignDetached(other256 + " *other.iso\n", true),
              SignatureVerdict::Bad, "Signature does not match");
  ubuntu_like("signed_by_an_unknown_key", keys.stranger.SignDetached(sums_for_image, true),
              SignatureVerdict::UnknownKey, "Signed by an unknown key");
  {
    // Entries added before and after the signed part name the image with
    // another value; only the signed one counts.
    VendorSite s{"clear_signed_with_text_added_outside", "Fedora-Workstation-Live-42-1.1.x86_64.iso"};
    const auto added = "SHA256 (" + s.image_name + ") = " + other256 + "\n";
    const auto text = "SHA256 (" + s.image_name + ") = " + sha256 + "\n";
    s.primary = {{"/iso/Fedora-Workstation-42-1.1-x86_64-CHECKSUM", added + keys.vendor.ClearSign(text) + added}};
    s.link_path = "/iso/" + s.image_name;
    s.signature = SignatureVerdict::Signed;
    // The CHECKSUM is found through the folder's index on this host too.
    s.mirror = s.primary;
    s.primary.clear();
    s.mirror_index = true;
    s.mirror_path = s.link_path;
    s.link_path = "/get/" + s.image_name;
    add(s);
  }
  {
    // A signed list that the downloaded file does not match.
    VendorSite s{"signed_list_file_differs", "debian-12.8.0-amd64-netinst.iso"};
    const auto sums = other256 + "  " + s.image_name + "\n";
    s.primary = {{"/iso-cd/SHA256SUMS", sums}, {"/iso-cd/SHA256SUMS.sign", keys.vendor.SignDetached(sums, true)}};
    s.link_path = "/iso-cd/" + s.image_name;
    s.hash = ChecksumVerdict::Mismatch;
    s.signature = SignatureVerdict::Signed;
    s.signature_text = "The checksum list is signed by " + keys.KeyText(keys.vendor, "Korvela Test") +
                       ", but this file does not match it";
    add(s);
  }
  return sites;
}

const VendorSite& SiteNamed(const std::vector<VendorSite>& sites, const std::string& label) {
  for (const auto& site : sites) {
    if (site.label == label) return site;
  }
  throw std::out_of_range("no vendor site " + label);
}

void ServeVendorSite(const VendorSite& site, const std::string& image, LoopbackServer& primary,
                     LoopbackServer& mirror) {
  auto serve_files = [](LoopbackServer& server, const std::map<std::string, std::string>& files) {
    for (const auto& [path, body] : files) {
      server.Http().Get(path, [body = body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
      });
    }
  };
  serve_files(primary, site.primary);
  serve_files(mirror, site.mirror);
  auto serve_image = [image](const httplib::Request&, httplib::Response& res) {
    res.set_content(image, "application/octet-stream");
  };
  if (site.mirror_path.empty()) {
    primary.Http().Get(site.link_path, serve_image);
  } else {
    mirror.Http().Get(site.mirror_path, serve_image);
    // The mirror's port is known only once it has started.
    primary.Http().Get(site.link_path,
                       [&mirror, path = site.mirror_path](const httplib::Request&, httplib::Response& res) {
                         res.set_redirect(mirror.Origin() + path);
                       });
  }
  if (site.mirror_index) {
    // An index like a web server's: every file of the folder, the image too.
    std::map<std::string, std::set<std::string>> folders;
    for (const auto& [path, body] : site.mirror) folders[Folder(path)].insert(path.substr(Folder(path).size()));
    if (!site.mirror_path.empty()) {
      folders[Folder(site.mirror_path)].insert(site.mirror_path.substr(Folder(site.mirror_path).size()));
    }
    for (const auto& [folder, files] : folders) {
      std::string html = "<html><head><title>Index of " + folder + "</title></head><body><h1>Index of " + folder +
                         "</h1><hr><pre><a href=\"../\">../</a>\n";
      for (const auto& file : files) html += "<a href=\"" + file + "\">" + file + "</a>  16-Dec-2026 10:00  1234\n";
      html += "</pre><hr></body></html>\n";
      mirror.Http().Get(
          folder, [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
    }
  }
}

VendorFixtures::VendorFixtures(std::size_t image_size, unsigned seed)
    : image(RandomBytes(image_size, seed)), sites(VendorSites(image, signers)) {
  signers.WriteKeyFolder(keys.path());
}

}  // namespace korvela::test
