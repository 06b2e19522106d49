#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvela::test {

// What the tests of Windows installer sticks share: a stand-in installer
// disc made with the tools a vendor's disc is made with (genisoimage -udf,
// wimlib-imagex, GRUB as its UEFI loader), a stick image read back with
// mtools, and a UEFI boot of it in QEMU. All in user space: the kernel of
// the test machines reads no UDF and no FAT.

// Runs `argv` to its end; its exit status, with what it wrote (both
// streams) in `output` when given.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr);
// The first of `tools` that is not on PATH, or empty.
std::string MissingTool(const std::vector<std::string>& tools);

struct StandInDisc {
  // The disc's volume name.
  std::string volume = "CCCOMA_X64FRE_EN-US_DV9";
  // The bytes of sources/install.wim's content: random files of
  // `wim_file_bytes` each (one WIM resource each, so that a split can put
  // them in parts of their own).
  std::uint64_t wim_content_bytes = 40ull << 20;
  std::uint64_t wim_file_bytes = 4ull << 20;
  // A GRUB image as efi/boot/bootx64.efi that prints the boot marks to the
  // serial port; otherwise a few bytes standing for a loader.
  bool grub_loader = true;
  // Whether the disc has efi/boot/bootx64.efi at all.
  bool uefi_loader = true;
  // A folder with Debian's signed shimx64.efi.signed and grubx64.efi.signed
  // (SignedBootFiles()): they become the disc's boot files, for a boot with
  // Secure Boot on, and tell whether they found the marker and the parts.
  std::filesystem::path signed_boot_files;
  // Further files, by path inside the disc, with their contents.
  std::map<std::string, std::string> extra_files;
};

struct DiscFiles {
  std::filesystem::path iso;
  // The folder the disc was made from: what the stick must hold.
  std::filesystem::path tree;
  // The content of sources/boot.marker, whose SHA-256 the loader prints.
  std::string marker;
};

// Builds the disc in `folder`; empty `iso` (and the reason in `why`) when a
// tool failed.
DiscFiles MakeStandInDisc(const std::filesystem::path& folder, const StandInDisc& setup, std::string* why);

// Debian's signed shim and GRUB, taken with `apt-get download` and
// `dpkg-deb -x` into `cache` once (never installed: their scripts rewrite
// the machine's own boot loader); the folder holding the two files, or
// empty with the reason in `why`.
std::filesystem::path SignedBootFiles(const std::filesystem::path& cache, std::string* why);

// Every file of the FAT filesystem at `offset` bytes into `image`, copied
// out into `out` with mcopy; false with mtools' words in `why`.
bool CopyOutOfFat(const std::filesystem::path& image, std::uint64_t offset, const std::filesystem::path& out,
                  std::string* why);
// The SHA-256 of every regular file under `root`, by path relative to it.
std::map<std::string, std::string> HashTree(const std::filesystem::path& root);

struct BootResult {
  bool started = false;  // QEMU ran at all
  bool matched = false;  // the serial log reached `until`
  std::string log;
};
// Boots `stick` as a USB drive in QEMU with OVMF, until its serial log holds
// `until` or `limit` passes; QEMU is stopped either way.
BootResult BootStick(const std::filesystem::path& stick, bool secure_boot, const std::string& until,
                     std::chrono::seconds limit = std::chrono::seconds(90));

}  // namespace korvela::test
