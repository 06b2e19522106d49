#include "verify/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "verify/evp_digest.h"
#include "verify/sha256.h"

namespace korvela::verify {
namespace {

const EVP_MD* Md(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha256:
      return EVP_sha256();
    case HashAlgorithm::Sha512:
      return EVP_sha512();
    case HashAlgorithm::Blake2b512:
      return EVP_blake2b512();
    case HashAlgorithm::Sha1:
      return EVP_sha1();
    case HashAlgorithm::Md5:
      return EVP_md5();
  }
  return nullptr;
}

using Context = EvpContext;

std::string FinishHex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  return DigestHex(digest, length);
}

}  // namespace

EvpContext NewEvpContext(HashAlgorithm algorithm) {
  EvpContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), Md(algorithm), nullptr) != 1) {
    throw std::runtime_error(std::string("OpenSSL could not set up a digest: ") + AlgorithmName(algorithm));
  }
  return context;
}

const char* AlgorithmName(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha256:
      return "SHA-256";
    case HashAlgorithm::Sha512:
      return "SHA-512";
    case HashAlgorithm::Blake2b512:
      return "BLAKE2b-512";
    case HashAlgorithm::Sha1:
      return "SHA-1";
    case HashAlgorithm::Md5:
      return "MD5";
  }
  return "";
}

std::size_t HexLength(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha256:
      return 64;
    case HashAlgorithm::Sha512:
    case HashAlgorithm::Blake2b512:
      return 128;
    case HashAlgorithm::Sha1:
      return 40;
    case HashAlgorithm::Md5:
      return 32;
  }
  return 0;
}

bool IsWeak(HashAlgorithm algorithm) { return algorithm == HashAlgorithm::Sha1 || algorithm == HashAlgorithm::Md5; }

int Strength(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha512:
    case HashAlgorithm::Blake2b512:
      return 3;
    case HashAlgorithm::Sha256:
      return 2;
    case HashAlgorithm::Sha1:
      return 1;
    case HashAlgorithm::Md5:
      return 0;
  }
  return 0;
}

bool IsHexOfLength(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> DigestsOfFile(const std::filesystem::path& path,
                                                      const std::vector<HashAlgorithm>& algorithms, std::string* error,
                                                      std::stop_token stop) {
  std::vector<Context> contexts;
  for (auto algorithm : algorithms) contexts.push_back(NewEvpContext(algorithm));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(kHashReadBlock);
  bool failed = false;
  for (;;) {
    if (stop.stop_requested()) break;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      failed = true;
      break;
    }
    if (got == 0) break;
    for (auto& context : contexts) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (stop.stop_requested()) {
    if (error) *error = "stopped";
    return std::nullopt;
  }
  std::vector<std::string> digests;
  for (auto& context : contexts) digests.push_back(FinishHex(context.get()));
  return digests;
}

std::string DigestHex(HashAlgorithm algorithm, std::string_view bytes) {
  auto context = NewEvpContext(algorithm);
  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  return FinishHex(context.get());
}

}  // namespace korvela::verify
