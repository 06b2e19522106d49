// Build step: takes one pinned signing key out of a Debian keyring package
// or out of the key file that the project keeps beside its description.
//
//   korvela_key_export DESCRIPTION.ini OUTPUT_FOLDER
//
// reads the key's fingerprint and where it comes from in the description
// (`keyring =`, a keyring of a Debian package, or `file =`, a key file
// beside the description), finds exactly that key there, and writes OUTPUT_FOLDER/NAME.pgp
// (the public key with its subkeys) and a copy of the description. A key that
// is not in the keyring ends the build with an error instead of shipping a
// ring without it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/file_io.h"
#include "core/ini_file.h"
#include "verify/pinned_keys.h"
#include "verify/rnp_handles.h"

using namespace korvela::verify;

namespace {

bool Write(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "korvela_key_export: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: korvela_key_export DESCRIPTION.ini OUTPUT_FOLDER");
  const std::filesystem::path description = argv[1];
  const std::filesystem::path folder = argv[2];
  std::string text;
  int error = 0;
  if (!korvela::core::ReadWholeFile(description.string(), text, error))
    return Fail("cannot read " + description.string());
  CSimpleIniA ini(true);
  if (ini.LoadData(text) < 0) return Fail(description.string() + " is not a key description");
  const std::string fingerprint = ini.GetValue("key", "fingerprint", "");
  std::string keyring = ini.GetValue("key", "keyring", "");
  const std::string beside = ini.GetValue("key", "file", "");
  // A key file beside the description is named by its bare file name, so a
  // description cannot send the build elsewhere.
  if (!beside.empty()) {
    if (!keyring.empty()) return Fail(description.string() + " names both a keyring and a key file");
    if (beside.find('/') != std::string::npos || beside == "." || beside == "..")
      return Fail(description.string() + ": the key file must be a file name beside it");
    keyring = (description.parent_path() / beside).string();
  }
  if (fingerprint.empty() || keyring.empty()) return Fail(description.string() + " names no fingerprint or keyring");

  std::string missing;
  if (!rnp::Open(&missing)) return Fail(missing + " (is librnp0 installed?)");
  auto ffi = rnp::NewFfi();
  std::string ring_bytes;
  int ring_error = 0;
  if (!ffi || !korvela::core::ReadWholeFile(keyring, ring_bytes, ring_error)) {
    return Fail("cannot open the keyring " + keyring + " (is its Debian package installed?)");
  }
  // RNP's armour reader refuses a key block followed by blank lines, as
  // keys copied from web pages often are; what follows the block is no key.
  static constexpr std::string_view kArmourEnd = "-----END PGP PUBLIC KEY BLOCK-----";
  if (const auto end = ring_bytes.rfind(kArmourEnd);
      end != std::string::npos &&
      ring_bytes.find_first_not_of(" \t\r\n", end + kArmourEnd.size()) == std::string::npos) {
    ring_bytes.resize(end + kArmourEnd.size());
    ring_bytes.push_back('\n');
  }
  auto input = rnp::InputOf(ring_bytes);
  if (!input) return Fail("cannot read the keyring " + keyring);
  if (rnp::Library().rnp_load_keys(ffi.get(), "GPG", input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS) != RNP_SUCCESS) {
    return Fail("cannot read the keyring " + keyring);
  }
  rnp_key_handle_t key_handle = nullptr;
  if (rnp::Library().rnp_locate_key(ffi.get(), "fingerprint", fingerprint.c_str(), &key_handle) != RNP_SUCCESS ||
      !key_handle) {
    return Fail("the key " + fingerprint + " is not in " + keyring);
  }
  rnp::Key key(key_handle);
  rnp_output_t output_handle = nullptr;
  if (rnp::Library().rnp_output_to_memory(&output_handle, 0) != RNP_SUCCESS) return Fail("no memory for the key");
  rnp::Output output(output_handle);
  if (rnp::Library().rnp_key_export(key.get(), output.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS) !=
      RNP_SUCCESS) {
    return Fail("cannot export the key " + fingerprint);
  }
  uint8_t* buffer = nullptr;
  size_t length = 0;
  if (rnp::Library().rnp_output_memory_get_buf(output.get(), &buffer, &length, false) != RNP_SUCCESS || !buffer) {
    return Fail("cannot export the key " + fingerprint);
  }
  const std::string key_data(reinterpret_cast<const char*>(buffer), length);
  const auto found = PrimaryFingerprints(key_data);
  if (found.size() != 1) return Fail("the export of " + fingerprint + " does not hold exactly one key");

  const auto name = description.stem().string();
  const auto key_file = folder / (name + ".pgp");
  if (!Write(key_file, key_data)) return Fail("cannot write " + key_file.string());
  const auto copy = folder / (name + ".ini");
  if (!Write(copy, text)) return Fail("cannot write " + copy.string());
  // The written pair must load as the program loads it.
  const auto ring = LoadKeyFolder(folder);
  for (const auto& problem : ring.problems) {
    if (problem.rfind(name + ".ini:", 0) == 0) return Fail(problem);
  }
  return 0;
}
