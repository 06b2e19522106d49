#include "support/test_signing.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace korvela::test {
namespace {

void Check(rnp_result_t result, const char* what) {
  if (result != RNP_SUCCESS)
    throw std::runtime_error(std::string("RNP: ") + what + ": " + rnp_result_to_string(result));
}

std::string Bytes(rnp_output_t output) {
  uint8_t* buffer = nullptr;
  size_t length = 0;
  Check(rnp_output_memory_get_buf(output, &buffer, &length, false), "output");
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

}  // namespace

void TestSigner::FfiDeleter::operator()(rnp_ffi_st* ffi) const { rnp_ffi_destroy(ffi); }

TestSigner::TestSigner(const std::string& user_id) {
  rnp_ffi_t ffi = nullptr;
  Check(rnp_ffi_create(&ffi, "GPG", "GPG"), "ffi");
  ffi_.reset(ffi);
  rnp_key_handle_t key = nullptr;
  Check(rnp_generate_key_25519(ffi, user_id.c_str(), nullptr, &key), "generate");
  char* fingerprint = nullptr;
  Check(rnp_key_get_fprint(key, &fingerprint), "fingerprint");
  fingerprint_ = fingerprint;
  rnp_buffer_destroy(fingerprint);
  rnp_key_handle_destroy(key);
}

TestSigner::~TestSigner() = default;

std::string TestSigner::PublicKey() const {
  if (!revoked_public_.empty()) return revoked_public_;
  rnp_key_handle_t key = nullptr;
  Check(rnp_locate_key(ffi_.get(), "fingerprint", fingerprint_.c_str(), &key), "locate");
  rnp_output_t output = nullptr;
  Check(rnp_output_to_memory(&output, 0), "output");
  Check(rnp_key_export(key, output, RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS), "export");
  auto bytes = Bytes(output);
  rnp_output_destroy(output);
  rnp_key_handle_destroy(key);
  return bytes;
}

namespace {

std::string Sign(rnp_ffi_t ffi, const std::string& fingerprint, std::string_view data, bool cleartext, bool armored) {
  rnp_input_t input = nullptr;
  Check(rnp_input_from_memory(&input, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false), "input");
  rnp_output_t output = nullptr;
  Check(rnp_output_to_memory(&output, 0), "output");
  rnp_op_sign_t op = nullptr;
  Check(cleartext ? rnp_op_sign_cleartext_create(&op, ffi, input, output)
                  : rnp_op_sign_detached_create(&op, ffi, input, output),
        "sign");
  rnp_key_handle_t key = nullptr;
  Check(rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &key), "locate");
  Check(rnp_op_sign_add_signature(op, key, nullptr), "signer");
  if (!cleartext) Check(rnp_op_sign_set_armor(op, armored), "armour");
  Check(rnp_op_sign_execute(op), "execute");
  rnp_op_sign_destroy(op);
  rnp_key_handle_destroy(key);
  auto bytes = Bytes(output);
  rnp_output_destroy(output);
  rnp_input_destroy(input);
  return bytes;
}

}  // namespace

std::string TestSigner::ClearSign(std::string_view text) const {
  return Sign(ffi_.get(), fingerprint_, text, true, true);
}

std::string TestSigner::SignDetached(std::string_view data, bool armored) const {
  return Sign(ffi_.get(), fingerprint_, data, false, armored);
}

namespace {

// The public key of `fingerprint` after `change` has been made to a copy of
// the key in a store of its own: RNP will not sign with a revoked or
// expired key, and the signer must go on signing.
template <typename Change>
std::string ChangedPublicKey(rnp_ffi_t ffi, const std::string& fingerprint, Change change) {
  rnp_key_handle_t key = nullptr;
  Check(rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &key), "locate");
  rnp_output_t output = nullptr;
  Check(rnp_output_to_memory(&output, 0), "output");
  Check(rnp_key_export(key, output, RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS), "export");
  const auto secret = Bytes(output);
  rnp_output_destroy(output);
  rnp_key_handle_destroy(key);

  rnp_ffi_t copy = nullptr;
  Check(rnp_ffi_create(&copy, "GPG", "GPG"), "ffi");
  rnp_input_t input = nullptr;
  Check(rnp_input_from_memory(&input, reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), false), "input");
  char* results = nullptr;
  Check(rnp_import_keys(copy, input, RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_PUBLIC_KEYS, &results), "import");
  rnp_buffer_destroy(results);
  rnp_input_destroy(input);
  Check(rnp_locate_key(copy, "fingerprint", fingerprint.c_str(), &key), "locate");
  change(key);
  Check(rnp_output_to_memory(&output, 0), "output");
  Check(rnp_key_export(key, output, RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS), "export");
  auto changed = Bytes(output);
  rnp_output_destroy(output);
  rnp_key_handle_destroy(key);
  rnp_ffi_destroy(copy);
  return changed;
}

}  // namespace

void TestSigner::Revoke() {
  revoked_public_ = ChangedPublicKey(ffi_.get(), fingerprint_, [](rnp_key_handle_t key) {
    Check(rnp_key_revoke(key, 0, nullptr, "compromised", "test key"), "revoke");
  });
}

void TestSigner::Expire() {
  // An expiry is counted in whole seconds from the key's creation, which
  // must lie in the past for it to have passed.
  std::this_thread::sleep_until(made_ + std::chrono::milliseconds(2100));
  revoked_public_ = ChangedPublicKey(ffi_.get(), fingerprint_,
                                     [](rnp_key_handle_t key) { Check(rnp_key_set_expiration(key, 1), "expire"); });
}

void TestSigner::WriteKeyFile(const std::filesystem::path& folder, const std::string& name, const std::string& vendor,
                              const std::vector<std::string>& hosts, const std::string& release) const {
  std::filesystem::create_directories(folder);
  std::ofstream ini(folder / (name + ".ini"));
  ini << "[key]\nfingerprint = " << fingerprint_ << "\nname = " << vendor << " signing key\nvendor = " << vendor
      << "\nhosts = ";
  for (std::size_t i = 0; i < hosts.size(); ++i) ini << (i ? ", " : "") << hosts[i];
  ini << "\n";
  if (!release.empty()) ini << "release = " << release << "\n";
  std::ofstream key(folder / (name + ".pgp"), std::ios::binary);
  key << PublicKey();
}

}  // namespace korvela::test
