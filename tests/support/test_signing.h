#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct rnp_ffi_st;

namespace korvela::test {

// A signing key made for one test (Ed25519, with no password), and the
// signatures it makes through RNP. Its public half goes into a test key
// folder laid out like the program's own, which only tests load.
class TestSigner {
 public:
  explicit TestSigner(const std::string& user_id);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::string& Fingerprint() const { return fingerprint_; }
  // The public key with its subkeys, binary.
  std::string PublicKey() const;

  std::string ClearSign(std::string_view text) const;
  std::string SignDetached(std::string_view data, bool armored) const;
  // From now on the public key carries a revocation. The key still signs,
  // as a stolen key would.
  void Revoke();
  // From now on the public key carries an expiry that has passed (a second
  // after the key was made; waits for that second when the key is newer).
  // The key still signs, as it did while it was valid.
  void Expire();

  // Writes NAME.ini and NAME.pgp into `folder`, pinned to this key; a
  // release is written for a key of one release of its vendor.
  void WriteKeyFile(const std::filesystem::path& folder, const std::string& name, const std::string& vendor,
                    const std::vector<std::string>& hosts, const std::string& release = {}) const;

 private:
  struct FfiDeleter {
    void operator()(rnp_ffi_st* ffi) const;
  };
  std::unique_ptr<rnp_ffi_st, FfiDeleter> ffi_;
  std::string fingerprint_;
  // The public key as published once revoked or expired.
  std::string revoked_public_;
  std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

}  // namespace korvela::test
