// Build step: takes one pinned signing key out of a Debian keyring package.
//
//   korvela_key_export DESCRIPTION.ini OUTPUT_FOLDER
//
// reads the key's fingerprint and the keyring it comes from in the
// description, finds exactly that key there, and writes OUTPUT_FOLDER/NAME.pgp
// (the public key with its subkeys) and a copy of the description. A key that
// is not in the keyring ends the build with an error instead of shipping a
// ring without it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
  const std::string keyring = ini.GetValue("key", "keyring", "");
  if (fingerprint.empty() || keyring.empty()) return Fail(description.string() + " names no fingerprint or keyring");

  std::string missing;
  if (!rnp::Open(&missing)) return Fail(missing + " (is librnp0 installed?)");
  auto ffi = rnp::NewFfi();
  rnp_input_t input_handle = nullptr;
  if (!ffi || rnp::Library().rnp_input_from_path(&input_handle, keyring.c_str()) != RNP_SUCCESS) {
    return Fail("cannot open the keyring " + keyring + " (is its Debian package installed?)");
  }
  rnp::Input input(input_handle);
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
