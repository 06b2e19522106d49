#include "support/windows_stick.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "verify/sha256.h"

namespace korvela::test {
namespace fs = std::filesystem;
using verify::Sha256Hex;
namespace {

pid_t SpawnTo(const std::vector<std::string>& argv, int out_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(out_fd, STDERR_FILENO);
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// The loader's script: it finds the stick by the marker, prints the marks
// the boot test looks for, and halts.
constexpr const char* kGrubScript = R"(serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
echo "stick-boot: started"
if search --no-floppy --file /sources/boot.marker --set=stick; then
  echo "stick-boot: found marker"
  hashsum --hash sha256 ($stick)/sources/boot.marker
  if [ -e ($stick)/sources/install.swm ]; then echo "stick-boot: has install.swm"; fi
  if [ -e ($stick)/sources/install2.swm ]; then echo "stick-boot: has install2.swm"; fi
  if [ -e ($stick)/sources/install.wim ]; then echo "stick-boot: has install.wim"; fi
fi
echo "stick-boot: done"
halt
)";

// Debian's signed GRUB reads its script from /EFI/debian and has no hash
// command: it tells that it found the marker and the parts.
constexpr const char* kSignedGrubScript = R"(echo "stick-boot: started"
if search --no-floppy --file /sources/boot.marker --set=stick; then
  echo "stick-boot: found marker"
  if [ -e ($stick)/sources/install.swm ]; then echo "stick-boot: has install.swm"; fi
  if [ -e ($stick)/sources/install2.swm ]; then echo "stick-boot: has install2.swm"; fi
fi
echo "stick-boot: done"
halt
)";

}  // namespace

int RunTool(const std::vector<std::string>& argv, std::string* output) {
  TempDir scratch;
  const fs::path log = scratch.path() / "output";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = SpawnTo(argv, fd);
  ::close(fd);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (output != nullptr) *output = ReadFile(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MissingTool(const std::vector<std::string>& tools) {
  for (const auto& tool : tools) {
    if (RunTool({"sh", "-c", "command -v " + tool}) != 0) return tool;
  }
  return {};
}

DiscFiles MakeStandInDisc(const fs::path& folder, const StandInDisc& setup, std::string* why) {
  DiscFiles disc;
  const fs::path tree = folder / "disc";
  const fs::path capture = folder / "wim-content";
  fs::create_directories(tree / "sources");
  fs::create_directories(tree / "boot" / "fonts");
  fs::create_directories(tree / "efi" / "boot");
  fs::create_directories(tree / "efi" / "microsoft" / "boot");
  fs::create_directories(capture / "Windows" / "System32");
  WriteFile(tree / "bootmgr.efi", RandomBytes(64 * 1024, 1));
  WriteFile(tree / "bootmgr", RandomBytes(32 * 1024, 2));
  WriteFile(tree / "setup.exe", RandomBytes(96 * 1024, 3));
  WriteFile(tree / "boot" / "bcd", RandomBytes(16 * 1024, 4));
  WriteFile(tree / "boot" / "fonts" / "segoe_slboot.ttf", RandomBytes(20000, 5));
  WriteFile(tree / "efi" / "microsoft" / "boot" / "bcd", RandomBytes(16 * 1024, 6));
  WriteFile(tree / "sources" / "boot.wim", RandomBytes(300 * 1024, 7));
  disc.marker = "stand-in disc " + setup.volume + " " + Sha256Hex(RandomBytes(64, 8)) + "\n";
  WriteFile(tree / "sources" / "boot.marker", disc.marker);
  for (const auto& [path, content] : setup.extra_files) {
    fs::create_directories((tree / path).parent_path());
    WriteFile(tree / path, content);
  }

  std::string output;
  const fs::path loader = tree / "efi" / "boot" / "bootx64.efi";
  if (!setup.signed_boot_files.empty()) {
    fs::copy_file(setup.signed_boot_files / "shimx64.efi.signed", loader);
    fs::copy_file(setup.signed_boot_files / "grubx64.efi.signed", tree / "efi" / "boot" / "grubx64.efi");
    fs::create_directories(tree / "efi" / "debian");
    WriteFile(tree / "efi" / "debian" / "grub.cfg", kSignedGrubScript);
  } else if (setup.grub_loader) {
    WriteFile(folder / "grub.cfg", kGrubScript);
    if (RunTool({"grub-mkstandalone", "-O", "x86_64-efi", "-o", loader.string(), "--locales=", "--fonts=", "--themes=",
                 "--install-modules=part_gpt part_msdos fat search search_fs_file hashsum serial "
                 "terminal test echo halt gcry_sha256",
                 "--modules=part_gpt fat search serial hashsum gcry_sha256",
                 "boot/grub/grub.cfg=" + (folder / "grub.cfg").string()},
                &output) != 0) {
      *why = "grub-mkstandalone: " + output;
      return disc;
    }
  } else if (setup.uefi_loader) {
    WriteFile(loader, RandomBytes(4096, 9));
  }

  if (setup.wim_content_bytes > 0) {
    std::uint32_t seed = 100;
    for (std::uint64_t made = 0; made < setup.wim_content_bytes; made += setup.wim_file_bytes) {
      const auto size = std::min(setup.wim_file_bytes, setup.wim_content_bytes - made);
      WriteFile(capture / "Windows" / "System32" / ("part" + std::to_string(seed) + ".dll"), RandomBytes(size, seed));
      ++seed;
    }
    if (RunTool({"wimlib-imagex", "capture", capture.string(), (tree / "sources" / "install.wim").string(),
                 "Windows Stand-in", "--compress=none"},
                &output) != 0) {
      *why = "wimlib-imagex capture: " + output;
      return disc;
    }
  }

  const fs::path iso = folder / "disc.iso";
  if (RunTool({"genisoimage", "-quiet", "-udf", "-allow-limited-size", "-V", setup.volume, "-o", iso.string(),
               tree.string()},
              &output) != 0) {
    *why = "genisoimage: " + output;
    return disc;
  }
  disc.iso = iso;
  disc.tree = tree;
  return disc;
}

fs::path SignedBootFiles(const fs::path& cache, std::string* why) {
  const fs::path shim = cache / "usr" / "lib" / "shim" / "shimx64.efi.signed";
  const fs::path grub = cache / "usr" / "lib" / "grub" / "x86_64-efi-signed" / "grubx64.efi.signed";
  const fs::path ready = cache / "boot-files";
  if (fs::exists(ready / "shimx64.efi.signed") && fs::exists(ready / "grubx64.efi.signed")) return ready;
  fs::create_directories(cache);
  std::string output;
  if (RunTool({"sh", "-c",
               "cd '" + cache.string() +
                   "' && apt-get download shim-signed grub-efi-amd64-signed && for deb in *.deb; do dpkg-deb -x "
                   "\"$deb\" .; done"},
              &output) != 0 ||
      !fs::exists(shim) || !fs::exists(grub)) {
    *why = "the signed boot files could not be fetched: " + output;
    return {};
  }
  fs::create_directories(ready);
  fs::copy_file(shim, ready / "shimx64.efi.signed", fs::copy_options::overwrite_existing);
  fs::copy_file(grub, ready / "grubx64.efi.signed", fs::copy_options::overwrite_existing);
  return ready;
}

bool CopyOutOfFat(const fs::path& image, std::uint64_t offset, const fs::path& out, std::string* why) {
  fs::create_directories(out);
  std::string output;
  if (RunTool({"mcopy", "-s", "-n", "-i", image.string() + "@@" + std::to_string(offset), "::*", out.string() + "/"},
              &output) != 0) {
    *why = "mcopy: " + output;
    return false;
  }
  return true;
}

std::map<std::string, std::string> HashTree(const fs::path& root) {
  std::map<std::string, std::string> hashes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    hashes[fs::relative(entry.path(), root).generic_string()] = Sha256Hex(ReadFile(entry.path()));
  }
  return hashes;
}

BootResult BootStick(const fs::path& stick, bool secure_boot, const std::string& until, std::chrono::seconds limit) {
  BootResult result;
  TempDir scratch;
  const fs::path vars = scratch.path() / "vars.fd";
  const fs::path log = scratch.path() / "serial.log";
  const std::string code = secure_boot ? "/usr/share/OVMF/OVMF_CODE_4M.ms.fd" : "/usr/share/OVMF/OVMF_CODE_4M.fd";
  const std::string vars_source =
      secure_boot ? "/usr/share/OVMF/OVMF_VARS_4M.ms.fd" : "/usr/share/OVMF/OVMF_VARS_4M.fd";
  std::error_code error;
  fs::copy_file(vars_source, vars, error);
  if (error) {
    result.log = "no OVMF vars: " + error.message();
    return result;
  }
  std::vector<std::string> argv = {"qemu-system-x86_64",
                                   "-machine",
                                   secure_boot ? "q35,smm=on" : "q35",
                                   "-accel",
                                   "tcg",
                                   "-m",
                                   "512",
                                   "-nodefaults",
                                   "-display",
                                   "none",
                                   "-net",
                                   "none",
                                   "-serial",
                                   "file:" + log.string(),
                                   "-drive",
                                   "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
                                   "-drive",
                                   "if=pflash,format=raw,unit=1,file=" + vars.string(),
                                   "-device",
                                   "qemu-xhci",
                                   "-device",
                                   "usb-storage,drive=stick",
                                   "-drive",
                                   "if=none,id=stick,format=raw,file=" + stick.string()};
  if (secure_boot) {
    argv.insert(argv.end(), {"-global", "driver=cfi.pflash01,property=secure,value=on"});
  }
  const fs::path qemu_output = scratch.path() / "qemu.out";
  const int fd = ::open(qemu_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = SpawnTo(argv, fd);
  ::close(fd);
  if (pid < 0) return result;
  result.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    if (fs::exists(log, ignored)) result.log = ReadFile(log);
    if (result.log.find(until) != std::string::npos) {
      result.matched = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      if (fs::exists(log, ignored)) result.log = ReadFile(log);
      result.matched = result.log.find(until) != std::string::npos;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!result.matched) result.log += "\n[qemu] " + ReadFile(qemu_output);
  return result;
}

}  // namespace korvela::test
