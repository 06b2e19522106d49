#include "verify/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvela::verify {

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not set up a SHA-256 digest");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(context_.get(), data, size);
}

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  return DigestHex(digest, length);
}

std::string DigestHex(const unsigned char* digest, unsigned int length) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.Update(bytes);
  return digest.FinishHex();
}

std::optional<std::uint64_t> HashDescriptorRange(int fd, std::uint64_t offset, std::optional<std::uint64_t> end,
                                                 Sha256& digest, std::stop_token stop) {
  // One buffer per thread: a hasher follows each running download, and a
  // fresh allocation for every step would only cost time.
  thread_local std::vector<unsigned char> buffer(kHashReadBlock);
  std::uint64_t done = 0;
  while (!end || offset + done < *end) {
    if (stop.stop_requested()) break;
    std::size_t want = buffer.size();
    if (end) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *end - offset - done));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;  // the end of what is in the file now
    digest.Update(buffer.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return done;
}

std::optional<std::string> Sha256OfFile(const std::filesystem::path& path, std::string* error, std::stop_token stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 digest;
  const auto read = HashDescriptorRange(fd, 0, std::nullopt, digest, stop);
  const int saved = errno;
  ::close(fd);
  if (!read) {
    if (error) *error = std::strerror(saved);
    return std::nullopt;
  }
  if (stop.stop_requested()) {
    if (error) *error = "stopped";
    return std::nullopt;
  }
  return digest.FinishHex();
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != kSha256HexLength) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string LowerHex(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace korvela::verify
